// Gives the server's private-key password to Poco's SSL manager when the server context reads
// the key. Owned by the SSL manager; called on the thread that builds the server context.
#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class CustomPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit CustomPassphraseHandler(bool onServerSide) : Poco::Net::PrivateKeyPassphraseHandler(onServerSide) {}

    // Sets privateKey to InfoUtil::getPrivateKeyPassword().
    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
