// The full record of one media item: its identifier, class and properties, the identifier
// and content hash of the item it was converted from, and its analysed media information.
// Built by the item loaders and shared through Item::Ptr; no lock: whoever writes the fields
// while others hold the item synchronises with them.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/SimplePropertyContainer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class Item : public SimplePropertyContainer, public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<Item> Ptr;

    // Every field empty, no media information.
    Item();
    ~Item() override;

    using SimplePropertyContainer::properties;
    const PropertyMap& properties() const override { return _properties; }
    PropertyMap& properties() override { return _properties; }

    ItemId itemId;
    Foundation::String itemClass;            // set by the loader that built the item
    ItemId originalItemId;                   // a converted copy's source; else empty
    Foundation::String originalResourceHash; // the content hash of that source; else empty
    MediaInfo::Ptr mediaInfo;                // or none

private:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    PropertyMap _properties; // the item's own properties
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
