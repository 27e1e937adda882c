// The name of one media item: the loader that owns it, the server that issued the name and
// the loader's own properties (for a file, enough to find its path). A plain value, copied
// between threads; not synchronised. Travels as its string form, a compact JSON text of
// printable ASCII without plus signs, which is stored (clean-up records, conversion history),
// so it must stay stable.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/SimplePropertyContainer.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class ItemId : public SimplePropertyContainer
{
    TAVR_DECLARE_LOGGING("core.itemId")

public:
    // The empty identifier: no loader, no properties.
    ItemId();
    ItemId(const Foundation::String& loaderId, const Foundation::String& serverId);
    // Issued by this server: the server identifier is its public one.
    explicit ItemId(const Foundation::String& loaderId);
    // Takes over a picked identifier.
    ItemId(const Foundation::Pick<ItemId>& pick);
    ItemId(const ItemId& other);
    ItemId& operator=(const ItemId& other);
    ~ItemId() {}

    // Empty loader identifier and no properties.
    bool isEmpty() const;

    // Loader, properties (pairwise by name and value) and server all equal.
    bool operator==(const ItemId& other) const;
    bool operator!=(const ItemId& other) const { return !(*this == other); }
    // By loader, then server (byte-wise), then the properties as (name, value) sequences.
    bool operator<(const ItemId& other) const;

    // The string form: compact JSON whose every character outside printable ASCII, and the
    // plus sign, is a \uXXXX escape (surrogate pairs above U+FFFF). Never fails: text that
    // is not UTF-8 is logged and left unescaped.
    Foundation::String serialize() const;

    // The identifier a string form names; the empty identifier for anything else (a warning
    // for JSON of the wrong shape, silence for text that is not JSON).
    static ItemId deserialize(const Foundation::String& text);

    using SimplePropertyContainer::hasProperty;
    const PropertyMap& properties() const override { return _properties; }
    PropertyMap& properties() override { return _properties; }

    void swap(ItemId& other);
    friend void swap(ItemId& a, ItemId& b) { a.swap(b); }

    Foundation::String loaderId;
    Foundation::String serverId;

private:
    PropertyMap _properties;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
