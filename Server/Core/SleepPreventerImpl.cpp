/*
 * Turns a count of uses into one held descriptor. The first use opens a short-lived D-Bus
 * connection, asks logind for an inhibitor and stores the descriptor from the reply; later uses
 * only count, and the last decrease closes it. The mutex is held through both transitions, so
 * count and descriptor change together. A failed request is logged, and the use is counted all the
 * same.
 */
#include "Server/Core/SleepPreventerImpl.h"

#include "Server/Core/GErrorMessage.h"

#include "Server/Core/InfoUtil.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

typedef Poco::Mutex::ScopedLock ScopedLock;

const char* const LOGIND_NAME = "org.freedesktop.login1";
const char* const LOGIND_PATH = "/org/freedesktop/login1";
const char* const LOGIND_MANAGER = "org.freedesktop.login1.Manager";
// A logind that does not answer must not hold every streaming thread for long.
const int CALL_TIMEOUT_MS = 5000;

// Asks logind for a sleep inhibitor on a connection of our own (never the process's shared
// bus connection, whose loss would end the process). Returns its descriptor, or -1 with
// reason set.
int takeInhibitor(const String& busAddress, const String& who, const String& why, String& reason)
{
    GError* error = nullptr;
    // Both branches return a string from GLib's allocator, so the single g_free() below fits
    // either.
    gchar* address = busAddress.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                        : g_strdup(busAddress.c_str());
    if (!address)
    {
        reason = takeGErrorMessage(error);
        return -1;
    }
    // The message bus flag makes GLib register with the bus by its Hello call, which a bus expects
    // before it routes anything to logind.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection)
    {
        reason = takeGErrorMessage(error);
        return -1;
    }

    GUnixFDList* descriptors = nullptr;
    // The strings are what to inhibit, who asks, why, and the mode. The call consumes the floating
    // argument tuple, so only the reply is unreferenced. Its "h" value is an index into
    // descriptors, not a descriptor itself.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, LOGIND_NAME, LOGIND_PATH, LOGIND_MANAGER, "Inhibit",
        g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &descriptors, nullptr, &error);
    int inhibitor = -1;
    if (reply)
    {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // A duplicate of ours; the list closes its own copy when it goes.
        inhibitor = descriptors ? g_unix_fd_list_get(descriptors, index, &error) : -1;
        // Without a list no GError has been set, so a fixed text gives the reason.
        if (inhibitor < 0)
            reason = descriptors ? takeGErrorMessage(error) : String("no descriptor in the reply");
        g_variant_unref(reply);
    }
    else
    {
        reason = takeGErrorMessage(error);
    }
    if (descriptors)
        g_object_unref(descriptors);
    // The inhibitor belongs to the descriptor, not to the connection.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return inhibitor;
}

} // namespace

SleepPreventer& SleepPreventer::instance()
{
    static SleepPreventerImpl* const preventer = new SleepPreventerImpl;
    return *preventer;
}

SleepPreventerImpl::SleepPreventerImpl(const String& busAddress)
    : _usageCounter(0)
    , _inhibitor(-1)
    , _assertionName(InfoUtil::instance().applicationName() + " Network Access")
    , _applicationName(InfoUtil::instance().applicationName())
    , _busAddress(busAddress)
{
}

SleepPreventerImpl::~SleepPreventerImpl()
{
    if (_inhibitor >= 0)
        ::close(_inhibitor);
}

// Uses going 0, 1, 2 ask logind once, at the step from 0. If that request fails, the next one
// comes only after the count has returned to 0.
void SleepPreventerImpl::increaseUsageCounter()
{
    ScopedLock lock(_mutex);
    if (_usageCounter == 0)
        preventSleep();
    ++_usageCounter;
}

void SleepPreventerImpl::decreaseUsageCounter()
{
    ScopedLock lock(_mutex);
    if (_usageCounter <= 0)
    {
        TAVR_ERROR("usage counter is invalid (0)!");
        return;
    }
    if (--_usageCounter == 0)
        allowSleep();
}

int SleepPreventerImpl::usageCounter() const
{
    ScopedLock lock(_mutex);
    return _usageCounter;
}

bool SleepPreventerImpl::isInhibiting() const
{
    ScopedLock lock(_mutex);
    return _inhibitor >= 0;
}

// Called with _mutex held and the count at 0, when _inhibitor is -1, so the assignment overwrites
// no open descriptor. Other counting threads wait until logind answers or the call times out.
void SleepPreventerImpl::preventSleep()
{
    String reason;
    _inhibitor = takeInhibitor(_busAddress, _applicationName, _assertionName, reason);
    if (_inhibitor < 0)
    {
        TAVR_ERROR("Failed to set system sleep state");
        TAVR_DEBUG("logind refused a sleep inhibitor: %s", reason.c_str());
    }
    TAVR_DEBUG("preventing sleep");
}

void SleepPreventerImpl::allowSleep()
{
    if (_inhibitor >= 0)
    {
        if (::close(_inhibitor) != 0)
            TAVR_ERROR("Failed to recover system sleep state");
        // Reset even when close() reports an error: the number may soon belong to another file,
        // and a second close would hit that one.
        _inhibitor = -1;
    }
    TAVR_DEBUG("allowing sleep");
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
