/*
 * Implements property access on the map that properties() returns, so the storage stays with the
 * derived class.
 */
#include "Server/Core/SimplePropertyContainer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

const Value& SimplePropertyContainer::property(const String& name, const Value& defaultValue) const
{
    // The caller gets a reference, so it should copy the value before changing or removing that
    // property.
    return properties().get(name, defaultValue);
}

void SimplePropertyContainer::setProperty(const String& name, const Value& value)
{
    properties()[name] = value;
}

bool SimplePropertyContainer::hasProperty(const String& name) const
{
    return properties()->count(name) != 0;
}

void SimplePropertyContainer::removeProperty(const String& name)
{
    properties()->erase(name);
}

Foundation::Set<String> SimplePropertyContainer::propertyNames() const
{
    // The names are copied, so the caller may remove properties while walking the result.
    Foundation::Set<String> names;
    for (const auto& entry : properties())
        names.insert(entry.first);
    return names;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
