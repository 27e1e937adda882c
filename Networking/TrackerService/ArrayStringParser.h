// Collects every element of a property-list array as text, in document order: the item
// handler of a SimpleArrayParser for lists of strings (numbers in them arrive as their text).
// Used on the parsing thread, then read by the caller.
#pragma once

#include "Server/Core/PropertyListHandlers.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ArrayStringParser : public Apple::StringParser
{
public:
    typedef Foundation::AutoPtr<ArrayStringParser> Ptr;

    void handleString(const Foundation::String& value) override;

    Foundation::List<Foundation::String> values;
    bool hasValue = false;

protected:
    ~ArrayStringParser() override;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
