// The property operations over a map that the concrete class owns and returns through
// properties(). Not synchronised: the owner of the object guards it.
#pragma once

#include "Server/Core/PropertyContainer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class SimplePropertyContainer : public PropertyContainer
{
public:
    using PropertyContainer::hasProperty;
    using PropertyContainer::properties;

    const Value& property(const Foundation::String& name, const Value& defaultValue) const override;
    void setProperty(const Foundation::String& name, const Value& value) override;
    bool hasProperty(const Foundation::String& name) const override;
    void removeProperty(const Foundation::String& name) override;
    Foundation::Set<Foundation::String> propertyNames() const override;

protected:
    SimplePropertyContainer() {}
    SimplePropertyContainer(const SimplePropertyContainer&) = default;
    SimplePropertyContainer& operator=(const SimplePropertyContainer&) = default;
    ~SimplePropertyContainer() {}
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
