// Keeps passwords in a preference file readable by this user only (mode 0600 in a folder of
// mode 0700), for systems where no Secret Service answers. Each service is a dictionary of
// accounts, each account its "password" and "label". Used through
// PasswordManager::instance(); its lock lets any thread call it.
#pragma once

#include "Server/Core/PasswordManager.h"
#include "Server/Core/Preferences.h"

#include <Poco/Mutex.h>

#include <memory>

namespace Vantrell {
namespace Halvern {

class FilePasswordManager : public PasswordManager
{
    TAVR_DECLARE_LOGGING("core.keyChain")

public:
    // The file is read at first use.
    explicit FilePasswordManager(const Foundation::String& path);
    ~FilePasswordManager() override;

    void setPassword(const Foundation::String& service, const Foundation::String& account,
                     const Foundation::String& password, const Foundation::String& label) override;
    Foundation::String getPassword(const Foundation::String& service, const Foundation::String& account,
                                   bool& found) override;
    void deletePassword(const Foundation::String& service, const Foundation::String& account) override;

    const Foundation::String& path() const { return _path; }

private:
    Core::Preferences& preferencesLocked();
    Foundation::AutoPtr<Core::Preferences::DictionaryItem> accountLocked(const Foundation::String& service,
                                                                         const Foundation::String& account);
    bool saveLocked();

    const Foundation::String _path;
    Poco::FastMutex _mutex; // guards _preferences
    std::unique_ptr<Core::Preferences> _preferences;
};

} // namespace Halvern
} // namespace Vantrell
