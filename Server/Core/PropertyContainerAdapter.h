// The property operations over a map someone else owns, so that a bare map can go where a
// property container is expected (the media-information cache writes single entries this
// way). Holds a pointer: the map must outlive the adapter. Not synchronised.
#pragma once

#include "Server/Core/SimplePropertyContainer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class PropertyContainerAdapter : public SimplePropertyContainer
{
public:
    explicit PropertyContainerAdapter(PropertyMap* properties) : _properties(properties) {}

    using SimplePropertyContainer::properties;
    const PropertyMap& properties() const override { return *_properties; }
    PropertyMap& properties() override { return *_properties; }

private:
    PropertyMap* _properties;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
