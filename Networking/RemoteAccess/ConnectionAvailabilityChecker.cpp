/*
 * Turns reports of network changes into server restarts. startChecking subscribes the strategy to
 * the shared notifier; the strategy then calls connectionUnavailable, which only logs, or
 * connectionAvailable, which asks the server singleton to restart.
 */
#include "Networking/RemoteAccess/ConnectionAvailabilityChecker.h"

#include "Networking/RemoteAccess/NotifierChecker.h"
#include "Networking/RemoteAccess/Server.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

// A public DNS resolver; the notifier keeps it but judges reachability by the routing tables.
const char* const ADDRESS_TO_CHECK = "8.8.8.8";

} // namespace

ConnectionAvailabilityChecker::ConnectionAvailabilityChecker()
    : _strategy(new NotifierChecker(this))
    , _checking(false)
{
}

ConnectionAvailabilityChecker::~ConnectionAvailabilityChecker()
{
    _checking = false;
}

bool ConnectionAvailabilityChecker::startChecking()
{
    _checking = false;
    _strategy->setAddressToCheck(Poco::Net::SocketAddress(ADDRESS_TO_CHECK, 0));
    _checking = true;
    return true;
}

bool ConnectionAvailabilityChecker::start()
{
    // exchange hands back the old value, so the answer is true only for the call that turned the
    // flag on.
    return !_checking.exchange(true);
}

bool ConnectionAvailabilityChecker::stop()
{
    return _checking.exchange(false);
}

void ConnectionAvailabilityChecker::connectionAvailable()
{
    TAVR_DEBUG("internet connection is available again, restarting the server");
    _checking = false;
    try
    {
        Server::instance().restartServer();
    }
    catch (const Poco::Exception& e)
    {
        // Logged and dropped here, so that a failed restart does not throw into the notifier's
        // delivery.
        TAVR_ERROR("cannot restart the server: %s", e.displayText().c_str());
    }
}

void ConnectionAvailabilityChecker::connectionUnavailable()
{
    TAVR_DEBUG("internet connection is down");
}

void ConnectionAvailabilityChecker::finalCleanup()
{
    Poco::FastMutex::ScopedLock lock(NotifierChecker::_notifierMutex);
    delete NotifierChecker::_notifier;
    // Cleared under the lock so that a later ~NotifierChecker skips unsubscribing and a later
    // setAddressToCheck creates a new notifier.
    NotifierChecker::_notifier = nullptr;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
