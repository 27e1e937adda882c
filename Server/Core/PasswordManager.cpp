/*
 * Chooses one password store for the whole process. The first instance() call runs create(), which
 * asks whether the Secret Service is available and otherwise falls back to a file in the
 * application support folder; the choice is not made again later.
 */
#include "Server/Core/PasswordManager.h"

#include "Server/Core/FilePasswordManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/SecretServicePasswordManager.h"

namespace Vantrell {
namespace Halvern {

using Foundation::String;

namespace {

const char* const PASSWORD_FILE = "Passwords/Passwords.prefs";

} // namespace

PasswordManager::PasswordManager() {}

PasswordManager::~PasswordManager() {}

PasswordManager& PasswordManager::instance()
{
    // C++ runs this initializer once even when threads race. Holding a pointer means no destructor
    // runs at exit, so late callers still find the manager.
    static PasswordManager* const manager = create();
    return *manager;
}

PasswordManager* PasswordManager::create()
{
    String reason;
    if (SecretServicePasswordManager::isAvailable(reason))
    {
        TAVR_STATIC_INFO("Keeping passwords in the Secret Service");
        return new SecretServicePasswordManager;
    }
    // Passing false only computes the path; no folder is created here.
    const String path = PathManager::instance().getPath(PathManager::ApplicationSupportPath, PASSWORD_FILE, false);
    TAVR_STATIC_WARNING("No Secret Service (%s): keeping passwords in %s, readable by this user only", reason.c_str(),
                        path.c_str());
    return new FilePasswordManager(path);
}

String PasswordManager::fullServiceName(const String& service)
{
    return service;
}

} // namespace Halvern
} // namespace Vantrell
