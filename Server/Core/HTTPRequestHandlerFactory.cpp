#include "Server/Core/HTTPRequestHandlerFactory.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

HTTPRequestHandlerFactory::HTTPRequestHandlerFactory()
{
}

HTTPRequestHandlerFactory::~HTTPRequestHandlerFactory()
{
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
