// The steps and outcomes of router port mapping, as the published port-mapping state names
// them.
#pragma once

#include "Server/Foundation/EnumString.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

enum IPortMapperStatus
{
    UNINITIALIZED = 0,
    SETTING_UP = 1,
    LOOKING_FOR_GATEWAY = 2,
    GATEWAY_LOCATED = 3,
    MAPPING_VERIFICATION = 4,
    MAPPING_CONFIGURATION = 5,
    MAPPING_DEREGISTRATION = 6,
    MAPPING_SUCCEEDED = 7,
    MAPPING_SUCCEEDED_DOUBLE_NAT = 8,
    MAPPING_FAILED = 9,
    MAPPING_STOPPED = 10
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern

namespace Foundation {

template <>
void EnumString<Halvern::Networking::PortMapping::IPortMapperStatus>::registerEnumerators();

} // namespace Foundation
} // namespace Vantrell
