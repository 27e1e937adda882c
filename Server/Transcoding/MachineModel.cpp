/*
 * Reports the machine's model by reading the first line of a Linux sysfs file.
 */
#include "Server/Transcoding/MachineModel.h"

#include <fstream>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Foundation::String MachineModel::identifier()
{
    return identifierFromFile("/sys/devices/virtual/dmi/id/product_name");
}

Foundation::String MachineModel::identifierFromFile(const Foundation::String& path)
{
    std::ifstream file(path.str());
    std::string line;
    // A file that cannot be opened or is empty gives an empty string instead of an error.
    if (!file || !std::getline(file, line))
        return Foundation::String();
    return Foundation::String(line).trim();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
