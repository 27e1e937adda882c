/*
 * Gives the port-mapping statuses the texts that EnumString uses to turn a status into a name and
 * back.
 */
#include "Networking/PortMapping/IPortMapperStatus.h"

namespace Vantrell {
namespace Foundation {

template <>
void EnumString<Halvern::Networking::PortMapping::IPortMapperStatus>::registerEnumerators()
{
    using namespace Halvern::Networking::PortMapping;
    // These texts appear in the published state under "Status", so changing one changes what its
    // readers receive. A status added to the enumeration needs its own entry here.
    registerEnumerator(UNINITIALIZED, "UNINITIALIZED");
    registerEnumerator(SETTING_UP, "SETTING_UP");
    registerEnumerator(LOOKING_FOR_GATEWAY, "LOOKING_FOR_GATEWAY");
    registerEnumerator(GATEWAY_LOCATED, "GATEWAY_LOCATED");
    registerEnumerator(MAPPING_VERIFICATION, "MAPPING_VERIFICATION");
    registerEnumerator(MAPPING_CONFIGURATION, "MAPPING_CONFIGURATION");
    registerEnumerator(MAPPING_DEREGISTRATION, "MAPPING_DEREGISTRATION");
    registerEnumerator(MAPPING_SUCCEEDED, "MAPPING_SUCCEEDED");
    registerEnumerator(MAPPING_SUCCEEDED_DOUBLE_NAT, "MAPPING_SUCCEEDED_DOUBLE_NAT");
    registerEnumerator(MAPPING_FAILED, "MAPPING_FAILED");
    registerEnumerator(MAPPING_STOPPED, "MAPPING_STOPPED");
}

} // namespace Foundation
} // namespace Vantrell
