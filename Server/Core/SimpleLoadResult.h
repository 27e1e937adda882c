// Collects one synchronous load (or one series of loads) for a caller that reads the fields
// afterwards. Built just before the first load, which starts its one-second hurry-up clock.
// Used by one thread only; no lock.
#pragma once

#include "Server/Core/Item.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/PropertyContainer.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class SimpleLoadResult : public ItemLoader::LoadResult
{
public:
    SimpleLoadResult();
    ~SimpleLoadResult() {}

    // Always true: a synchronous caller waits for the whole load.
    bool active() const override;
    // True once more than one second has passed since construction.
    bool hurryUp() const override;
    // Throws IllegalStateException when an item is already set, keeping that one.
    void setResultItem(const Item::Ptr& item) override;
    // The count is not kept: children are counted as they arrive.
    void setExpectedChildrenCount(int count) override;
    void addChildItem(const Item::Ptr& item) override;
    void setProperty(const Foundation::String& key, const Value& value) override;

    Poco::Timestamp startTime;
    Item::Ptr resultItem;
    Foundation::List<Item::Ptr> children; // in arrival order, empty pointers included
    PropertyContainer::PropertyMap properties;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
