// The named-property interface of item identifiers, items, media-information records and
// their streams. Objects are never deleted through it. Not synchronised: the owner of the
// object guards it.
#pragma once

#include "Server/Core/Value.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class PropertyContainer
{
public:
    typedef Foundation::Map<Foundation::String, Value> PropertyMap;

    // The stored value of name, or defaultValue itself (the same object) when there is none.
    virtual const Value& property(const Foundation::String& name, const Value& defaultValue) const = 0;

    // Stores a copy under name, replacing any earlier value.
    virtual void setProperty(const Foundation::String& name, const Value& value) = 0;

    virtual bool hasProperty(const Foundation::String& name) const = 0;

    // Nothing happens when name is absent.
    virtual void removeProperty(const Foundation::String& name) = 0;

    // The stored names, ascending byte-wise.
    virtual Foundation::Set<Foundation::String> propertyNames() const = 0;

    // Stores every entry of properties; names stored before and absent from it stay.
    virtual void setProperties(const PropertyMap& properties);

    // True when name is stored and its value has that kind.
    virtual bool hasProperty(const Foundation::String& name, Value::Type type) const;

    virtual const PropertyMap& properties() const = 0;
    virtual PropertyMap& properties() = 0;

protected:
    PropertyContainer() {}
    PropertyContainer(const PropertyContainer&) {}
    PropertyContainer& operator=(const PropertyContainer&) { return *this; }
    // Not virtual on purpose: the interface never owns the object.
    ~PropertyContainer() {}
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
