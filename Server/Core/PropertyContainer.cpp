/*
 * Bulk store and kind check, built on the subclass's single-entry operations.
 */
#include "Server/Core/PropertyContainer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

void PropertyContainer::setProperties(const PropertyMap& properties)
{
    for (const auto& entry : properties)
        setProperty(entry.first, entry.second);
}

bool PropertyContainer::hasProperty(const Foundation::String& name, Value::Type type) const
{
    // The presence check comes first, so an absent name never matches the empty value's kind.
    return hasProperty(name) && property(name, Value::emptyValue()).type() == type;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
