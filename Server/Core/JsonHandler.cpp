#include "Server/Core/JsonHandler.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

JsonHandler::~JsonHandler() {}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
