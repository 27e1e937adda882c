#include "Networking/TrackerService/ArrayStringParser.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

ArrayStringParser::~ArrayStringParser() {}

void ArrayStringParser::handleString(const Foundation::String& value)
{
    values.get().push_back(value);
    hasValue = true;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
