// Decides whether a client of the engine's server may use it: one set of single-user
// credentials or a list of accounts (multi-user mode). Clients never send a password in clear
// but its digest under the server's salt, which is compared with the same digest of the stored
// password. Nothing passes without a password that matches: an endpoint that serves clients
// without credentials says so itself. Process-wide; any thread may call any operation.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class AuthenticationManager
{
public:
    struct Entry
    {
        Foundation::String userId;   // unique in the list, compared byte for byte
        Foundation::String userName; // compared without regard to case
        Foundation::String password; // empty: the account cannot log in
    };

    static AuthenticationManager& instance();
    // Destroys the instance; instance() is refused afterwards.
    static void releaseInstance();

    void setMultiUserMode(bool multiUser);
    bool multiUserMode() const;

    void setSingleUserCredentials(const Foundation::String& userName, const Foundation::String& password);
    bool hasSingleUserPassword() const;

    // Replaces the account with userId (if any) by a new one at the end of the list.
    void setMultiUserCredentials(const Foundation::String& userId, const Foundation::String& userName,
                                 const Foundation::String& password);
    // Removes the first account with userId; nothing when there is none.
    void removeMultiUserCredentials(const Foundation::String& userId);

    // The user names of the accounts, in list order.
    Foundation::Pick<Foundation::Vector<Foundation::String>> getUserNames() const;
    bool accountHasPassword(const Foundation::String& userId) const;
    // The account's user name in multi-user mode; empty otherwise or for an unknown id.
    Foundation::String getUserName(const Foundation::String& userId) const;

    // True when passwordValue is the hexadecimal digest (Crypto::applyServerSalt) of the
    // stored password under InfoUtil's salt, for the single user (userName must then be
    // empty) or for an account named userName (tried in list order). userId then receives
    // the single user's name or the account's id; on failure it is left as it was. Without a
    // stored password nothing passes. Digests are compared in constant time.
    bool authenticate(const Foundation::String& userName, const Foundation::String& passwordValue,
                      Foundation::String& userId) const;

    // Single-user mode, no name, no password, no accounts.
    void reset();

private:
    friend class Foundation::SingletonHolder<AuthenticationManager>;

    AuthenticationManager();
    ~AuthenticationManager();
    AuthenticationManager(const AuthenticationManager&) = delete;
    AuthenticationManager& operator=(const AuthenticationManager&) = delete;

    bool _multiUser;
    Foundation::String _singleUserName;
    Foundation::String _singleUserPassword;
    mutable Poco::Mutex _mutex; // recursive; guards every field
    Foundation::List<Entry> _accounts;
};

// Equal lengths and equal bytes, in a time that does not depend on where they differ.
bool constantTimeEquals(const Foundation::String& a, const Foundation::String& b);

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
