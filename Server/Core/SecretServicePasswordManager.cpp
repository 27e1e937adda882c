/*
 * Stores, reads and deletes passwords through libsecret's blocking calls, finding each item by the
 * service name that fullServiceName() returns and the account. Setting a password looks the item
 * up first, then either changes the secret of the existing item or stores a new one with a label.
 * Failures of these operations are logged rather than thrown, and setting or deleting gives the
 * caller no result.
 */
#include "Server/Core/SecretServicePasswordManager.h"

#include "Server/Core/GErrorMessage.h"

#include <libsecret/secret.h>

namespace Vantrell {
namespace Halvern {

using Core::takeGErrorMessage;
using Foundation::String;

namespace {

// Generic items, as the keyring's own tools make them, so that "secret-tool lookup service S
// account A" finds ours.
const SecretSchema* schema()
{
    // Built once, on the first call, and static so that the returned pointer stays valid. The
    // braces zero the whole struct, and the first attribute with a null name ends the list after
    // the two set here.
    static const SecretSchema generic = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &generic;
}

} // namespace

SecretServicePasswordManager::SecretServicePasswordManager() {}

SecretServicePasswordManager::~SecretServicePasswordManager() {}

bool SecretServicePasswordManager::isAvailable(String& reason)
{
    GError* error = nullptr;
    // Returns a reference that the caller owns, hence the unref at the end of the function.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service)
    {
        reason = takeGErrorMessage(error);
        return false;
    }
    // The proxy exists on any bus; only an owner of the name (started on demand) answers.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const bool available = owner != nullptr;
    if (!available)
        reason = "no Secret Service on the session bus";
    g_free(owner);
    g_object_unref(service);
    return available;
}

void SecretServicePasswordManager::setPassword(const String& service, const String& account, const String& password,
                                               const String& label)
{
    // Only the flag matters here; the password itself is dropped. A lookup that fails with an
    // error also leaves it false, and control goes on to the store. Storing over an existing item
    // would replace its label as well, which is why that case takes the other path and ignores the
    // label argument.
    bool found = false;
    getPassword(service, account, found);
    if (found)
    {
        updatePassword(service, account, password);
        return;
    }
    const String fullService = fullServiceName(service);
    const String itemLabel = label.empty() ? fullService : label;
    GError* error = nullptr;
    // The attribute names and values are variable arguments, and the last nullptr ends them.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, itemLabel.c_str(), password.c_str(), nullptr,
                                    &error, "service", fullService.c_str(), "account", account.c_str(), nullptr))
        TAVR_ERROR("Storing the password for %s failed: %s", account.c_str(), takeGErrorMessage(error).c_str());
}

// Changes the secret of the existing item only, so that its label stays as first given.
bool SecretServicePasswordManager::updatePassword(const String& service, const String& account,
                                                  const String& password)
{
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secretService)
    {
        TAVR_ERROR("Updating the password for %s failed: %s", account.c_str(), takeGErrorMessage(error).c_str());
        return false;
    }
    const String fullService = fullServiceName(service);
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", fullService.c_str(), "account", account.c_str(), nullptr);
    // The flag lets the service unlock a matching item, which may prompt the user. Without
    // SECRET_SEARCH_ALL at most one item comes back, so the head of the list is the item.
    GList* items = secret_service_search_sync(secretService, schema(), attributes, SECRET_SEARCH_UNLOCK, nullptr, &error);
    bool updated = false;
    if (items)
    {
        SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
        updated = secret_item_set_secret_sync(SECRET_ITEM(items->data), value, nullptr, &error);
        secret_value_unref(value);
    }
    // Reached in three cases: the search failed, it found nothing, or the change was refused.
    // Finding nothing sets no error, and the fixed text stands in for the message.
    if (!updated)
        TAVR_ERROR("Updating the password for %s failed: %s", account.c_str(),
                   error ? takeGErrorMessage(error).c_str() : "the item is gone");
    // Releases the items along with the list; an empty list is a null pointer, which is accepted.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secretService);
    return updated;
}

String SecretServicePasswordManager::getPassword(const String& service, const String& account, bool& found)
{
    found = false;
    const String fullService = fullServiceName(service);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", fullService.c_str(), "account",
                                                  account.c_str(), nullptr);
    // Tested before the null check, since the password is null both on an error and when no item
    // matches, and only the error deserves a log line.
    if (error)
    {
        TAVR_ERROR("Reading the password for %s failed: %s", account.c_str(), takeGErrorMessage(error).c_str());
        secret_password_free(password);
        return String();
    }
    if (!password)
        return String(); // no such item: not worth a log line
    // Tells a stored empty password from a missing one, as both return an empty string.
    found = true;
    // Copied before the release, which wipes and frees libsecret's buffer.
    const String result = password;
    secret_password_free(password);
    return result;
}

void SecretServicePasswordManager::deletePassword(const String& service, const String& account)
{
    const String fullService = fullServiceName(service);
    GError* error = nullptr;
    // False without an error means there was nothing to delete.
    if (!secret_password_clear_sync(schema(), nullptr, &error, "service", fullService.c_str(), "account",
                                    account.c_str(), nullptr) &&
        error)
        TAVR_ERROR("Deleting the password for %s failed: %s", account.c_str(), takeGErrorMessage(error).c_str());
}

} // namespace Halvern
} // namespace Vantrell
