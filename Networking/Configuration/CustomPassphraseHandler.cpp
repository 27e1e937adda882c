/*
 * Answers Poco's request for the private-key passphrase with the password InfoUtil holds, whoever
 * the sender is.
 */
#include "Networking/Configuration/CustomPassphraseHandler.h"

#include "Server/Core/InfoUtil.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

void CustomPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey = Core::InfoUtil::instance().getPrivateKeyPassword().str();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
