/*
 * Stores passwords in a tree of dictionaries, root to service to account, that is loaded on first
 * use and written back after each change. The public methods take the mutex once and then call the
 * helpers ending in Locked, which rely on it being held and must not take it again, as the mutex
 * is not recursive. A failed save is logged but does not undo the change in memory.
 */
#include "Server/Core/FilePasswordManager.h"

#include "Server/Core/PrivateFile.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

namespace Vantrell {
namespace Halvern {

using Foundation::AutoPtr;
using Foundation::String;
using Core::Preferences;

namespace {

typedef Poco::FastMutex::ScopedLock ScopedLock;

const char* const KEY_PASSWORD = "password";
const char* const KEY_LABEL = "label";

// The child dictionary under key, made when make is set and the key is free.
AutoPtr<Preferences::DictionaryItem> child(AutoPtr<Preferences::DictionaryItem> parent, const String& key,
                                           bool make)
{
    // Keys are taken whole: service names and accounts may hold dots.
    AutoPtr<Preferences::DictionaryItem> found = parent->get(key).cast<Preferences::DictionaryItem>();
    if (!found && make)
    {
        found = new Preferences::DictionaryItem;
        parent->items()[key] = found;
    }
    return found;
}

} // namespace

FilePasswordManager::FilePasswordManager(const String& path)
    : _path(path)
{
}

FilePasswordManager::~FilePasswordManager() {}

// Loads the file on the first call and returns the same object afterwards. The caller holds
// _mutex.
Preferences& FilePasswordManager::preferencesLocked()
{
    if (!_preferences)
        _preferences.reset(new Preferences(_path));
    return *_preferences;
}

// Looks up without creating anything; the result is null when either the service or the account is
// missing.
AutoPtr<Preferences::DictionaryItem> FilePasswordManager::accountLocked(const String& service, const String& account)
{
    AutoPtr<Preferences::DictionaryItem> services = child(preferencesLocked().rootDictionary(), fullServiceName(service), false);
    return services ? child(services, account, false) : AutoPtr<Preferences::DictionaryItem>();
}

// Folder and file are prepared before the save, so no password is written unless both steps
// succeeded. It uses _preferences directly, so preferencesLocked() must have run before.
bool FilePasswordManager::saveLocked()
{
    try
    {
        Core::PrivateFile::createOwnFolder(_path);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Cannot write %s: %s", _path.c_str(), e.displayText().c_str());
        return false;
    }
    if (!Core::PrivateFile::prepare(_path))
    {
        TAVR_ERROR("Cannot write %s: %s", _path.c_str(), std::strerror(errno));
        return false;
    }
    return _preferences->save();
}

void FilePasswordManager::setPassword(const String& service, const String& account, const String& password,
                                      const String& label)
{
    ScopedLock lock(_mutex);
    const String fullService = fullServiceName(service);
    AutoPtr<Preferences::DictionaryItem> item =
        child(child(preferencesLocked().rootDictionary(), fullService, true), account, true);
    // The label is set only once: a later call with another label changes the password and keeps
    // the first label.
    if (item->items().get().count(KEY_LABEL) == 0)
        item->setValue(KEY_LABEL, label.empty() ? fullService : label);
    item->setValue(KEY_PASSWORD, password);
    if (!saveLocked())
        TAVR_ERROR("The password for %s is kept for this run only", account.c_str());
}

String FilePasswordManager::getPassword(const String& service, const String& account, bool& found)
{
    ScopedLock lock(_mutex);
    AutoPtr<Preferences::DictionaryItem> item = accountLocked(service, account);
    // An empty stored password still counts as found, which the returned string alone could not
    // tell from a missing one.
    found = item && item->items().get().count(KEY_PASSWORD) != 0;
    return found ? item->getValue(KEY_PASSWORD, Model::Value(String())).string() : String();
}

void FilePasswordManager::deletePassword(const String& service, const String& account)
{
    ScopedLock lock(_mutex);
    AutoPtr<Preferences::DictionaryItem> services =
        child(preferencesLocked().rootDictionary(), fullServiceName(service), false);
    // Nothing to remove means nothing to save, so the file is not rewritten.
    if (!services || !services->get(account))
        return;
    services->remove(account);
    // The last account takes its service entry with it, so no empty dictionary stays behind.
    if (services->items().get().empty())
        preferencesLocked().rootDictionary()->remove(fullServiceName(service));
    saveLocked();
}

} // namespace Halvern
} // namespace Vantrell
