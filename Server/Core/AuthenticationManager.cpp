#include "Server/Core/AuthenticationManager.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/Crypto.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

typedef Poco::Mutex::ScopedLock ScopedLock;

namespace {

Foundation::SingletonHolder<AuthenticationManager> holder;

// A stored password checked against what a client sent; an empty one never matches.
bool passwordMatches(const String& storedPassword, const String& passwordValue, const String& salt)
{
    if (storedPassword.empty())
        return false;
    return constantTimeEquals(Foundation::Crypto::applyServerSalt(storedPassword, salt), passwordValue);
}

} // namespace

AuthenticationManager& AuthenticationManager::instance()
{
    return *holder.get();
}

void AuthenticationManager::releaseInstance()
{
    holder.freeInstance();
}

AuthenticationManager::AuthenticationManager()
    : _multiUser(false)
{
}

AuthenticationManager::~AuthenticationManager() {}

void AuthenticationManager::setMultiUserMode(bool multiUser)
{
    ScopedLock lock(_mutex);
    _multiUser = multiUser;
}

bool AuthenticationManager::multiUserMode() const
{
    ScopedLock lock(_mutex);
    return _multiUser;
}

void AuthenticationManager::setSingleUserCredentials(const String& userName, const String& password)
{
    ScopedLock lock(_mutex);
    _singleUserName = userName;
    _singleUserPassword = password;
}

bool AuthenticationManager::hasSingleUserPassword() const
{
    ScopedLock lock(_mutex);
    return !_singleUserPassword.empty();
}

void AuthenticationManager::setMultiUserCredentials(const String& userId, const String& userName,
                                                    const String& password)
{
    ScopedLock lock(_mutex);
    removeMultiUserCredentials(userId);
    _accounts.get().push_back(Entry{userId, userName, password});
}

void AuthenticationManager::removeMultiUserCredentials(const String& userId)
{
    ScopedLock lock(_mutex);
    for (auto it = _accounts.begin(); it != _accounts.end(); ++it)
    {
        if (it->userId == userId)
        {
            _accounts.get().erase(it);
            return;
        }
    }
}

Foundation::Pick<Foundation::Vector<String>> AuthenticationManager::getUserNames() const
{
    ScopedLock lock(_mutex);
    Foundation::Vector<String> names;
    for (const Entry& entry : _accounts)
        names.pushBack(entry.userName);
    return Foundation::Pick<Foundation::Vector<String>>(names);
}

bool AuthenticationManager::accountHasPassword(const String& userId) const
{
    ScopedLock lock(_mutex);
    for (const Entry& entry : _accounts)
    {
        if (entry.userId == userId)
            return !entry.password.empty();
    }
    return false;
}

String AuthenticationManager::getUserName(const String& userId) const
{
    ScopedLock lock(_mutex);
    if (!multiUserMode())
        return String();
    for (const Entry& entry : _accounts)
    {
        if (entry.userId == userId)
            return entry.userName;
    }
    return String();
}

bool AuthenticationManager::authenticate(const String& userName, const String& passwordValue, String& userId) const
{
    const String salt = Core::InfoUtil::instance().serverPasswordSalt();
    ScopedLock lock(_mutex);
    if (multiUserMode())
    {
        const String name = userName.toLowerCase();
        for (const Entry& entry : _accounts)
        {
            if (entry.userName.toLowerCase() == name && passwordMatches(entry.password, passwordValue, salt))
            {
                userId = entry.userId;
                return true;
            }
        }
        return false;
    }
    if (!userName.empty() || !passwordMatches(_singleUserPassword, passwordValue, salt))
        return false;
    userId = _singleUserName;
    return true;
}

void AuthenticationManager::reset()
{
    ScopedLock lock(_mutex);
    _multiUser = false;
    _singleUserName.clear();
    _singleUserPassword.clear();
    _accounts.get().clear();
}

bool constantTimeEquals(const String& a, const String& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
