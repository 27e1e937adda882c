// Receiver passwords the user asked us to remember, kept by service and account in the
// user's secret store. The process-wide instance picks the store at first use: the desktop's
// Secret Service when one answers, else a file only this user can read, and logs which.
// No operation throws: failures are logged. Any thread may call any operation.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {

class PasswordManager
{
    TAVR_DECLARE_LOGGING("core.keyChain")

public:
    // Created on first use (thread-safe), never destroyed.
    static PasswordManager& instance();

    virtual ~PasswordManager();

    // Creates the item, or replaces the password of an existing one (its label stays). An
    // empty label stores the full service name as label.
    virtual void setPassword(const Foundation::String& service, const Foundation::String& account,
                             const Foundation::String& password, const Foundation::String& label) = 0;

    // The stored password with found true; empty with found false when there is none or it
    // cannot be read (only the latter is logged).
    virtual Foundation::String getPassword(const Foundation::String& service, const Foundation::String& account,
                                           bool& found) = 0;

    // Removes the item; a missing one is no error.
    virtual void deletePassword(const Foundation::String& service, const Foundation::String& account) = 0;

    // The service name items are stored under. A program outside an application bundle, as
    // on this platform, uses the service unchanged.
    static Foundation::String fullServiceName(const Foundation::String& service);

protected:
    PasswordManager();

private:
    PasswordManager(const PasswordManager&) = delete;
    PasswordManager& operator=(const PasswordManager&) = delete;

    static PasswordManager* create();
};

} // namespace Halvern
} // namespace Vantrell
