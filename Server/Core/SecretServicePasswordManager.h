// Keeps passwords in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret,
// as generic items with the attributes "service" and "account". Used through
// PasswordManager::instance(); any thread may call it (libsecret's sync calls run their own
// loop).
#pragma once

#include "Server/Core/PasswordManager.h"

namespace Vantrell {
namespace Halvern {

class SecretServicePasswordManager : public PasswordManager
{
    TAVR_DECLARE_LOGGING("core.keyChain")

public:
    SecretServicePasswordManager();
    ~SecretServicePasswordManager() override;

    void setPassword(const Foundation::String& service, const Foundation::String& account,
                     const Foundation::String& password, const Foundation::String& label) override;
    Foundation::String getPassword(const Foundation::String& service, const Foundation::String& account,
                                   bool& found) override;
    void deletePassword(const Foundation::String& service, const Foundation::String& account) override;

    // Whether a Secret Service answers on the session bus; reason says why not.
    static bool isAvailable(Foundation::String& reason);

private:
    bool updatePassword(const Foundation::String& service, const Foundation::String& account,
                        const Foundation::String& password);
};

} // namespace Halvern
} // namespace Vantrell
