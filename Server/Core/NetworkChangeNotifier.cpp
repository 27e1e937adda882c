/*
 * Passes raw network events through a debouncing calculator and on to observers. Raw events enter
 * through the static notify functions; the calculator, which sits in both raw event lists from
 * construction, records the type and schedules a delayed call on the default RunLoop, and that
 * call announces the result to the NetworkChangeObservers. The static functions act on whichever
 * notifier g_networkChangeNotifier holds, so makeProcessWide() must come before events can flow.
 * Each observer list has its own mutex; the calculator has two more, taken in the order
 * _announceMutex, _mutex.
 */
#include "Server/Core/NetworkChangeNotifier.h"

#include "Server/Core/NetworkChangeNotifierLinux.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Network {

std::atomic<NetworkChangeNotifier*> g_networkChangeNotifier(nullptr);

namespace {

template <class T>
void removeAll(std::vector<T*>& observers, T* observer)
{
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

// Negative spans become 0 before the cast; -5 would otherwise turn into 4294967295 - 4, a wait of
// weeks.
std::uint32_t wholeMilliseconds(const Poco::Timespan& span)
{
    return static_cast<std::uint32_t>(std::max<Poco::Timespan::TimeDiff>(span.totalMilliseconds(), 0));
}

} // namespace

// --- NetworkChangeNotifier

NetworkChangeNotifier::NetworkChangeNotifier(const NetworkChangeCalculatorParams& params)
    : _calculator(std::make_shared<NetworkChangeCalculator>(params))
{
    // Not yet through the static calls: this object is not the process-wide one before its
    // subclass is built.
    _connectionTypeObservers.push_back(_calculator.get());
    _ipAddressObservers.push_back(_calculator.get());
}

// The order matters: withdraw() stops new static calls from finding this object, and taking each
// list's mutex waits for a notification still walking that list. Only then is the calculator
// detached, because the run loop may briefly hold its own reference and keep it alive past the
// reset.
NetworkChangeNotifier::~NetworkChangeNotifier()
{
    withdraw();
    {
        Poco::FastMutex::ScopedLock lock(_connectionTypeObserversMutex);
        // The template argument is explicit because the calculator's pointer type differs from the
        // list's element type, so deduction would fail.
        removeAll<ConnectionTypeObserver>(_connectionTypeObservers, _calculator.get());
    }
    {
        Poco::FastMutex::ScopedLock lock(_ipAddressObserversMutex);
        removeAll<IPAddressObserver>(_ipAddressObservers, _calculator.get());
    }
    _calculator->detach();
    _calculator.reset();
}

void NetworkChangeNotifier::makeProcessWide()
{
    g_networkChangeNotifier = this;
}

// Clears the global only if it still points here, so a notifier installed later stays in place. A
// second call is harmless, which lets both a subclass destructor and the base destructor make it.
void NetworkChangeNotifier::withdraw()
{
    NetworkChangeNotifier* expected = this;
    g_networkChangeNotifier.compare_exchange_strong(expected, nullptr);
}

NetworkChangeNotifier* NetworkChangeNotifier::create(const Poco::Net::SocketAddress& address)
{
    return new NetworkChangeNotifierLinux(address);
}

NetworkChangeNotifier::ConnectionType NetworkChangeNotifier::getConnectionType()
{
    // Read once into a local, so the null test and the call use the same pointer.
    NetworkChangeNotifier* notifier = g_networkChangeNotifier;
    return notifier ? notifier->getCurrentConnectionType() : CONNECTION_UNKNOWN;
}

bool NetworkChangeNotifier::isOffline()
{
    NetworkChangeNotifier* notifier = g_networkChangeNotifier;
    // CONNECTION_UNKNOWN counts as online; only CONNECTION_NONE is offline.
    return notifier && notifier->getCurrentConnectionType() == CONNECTION_NONE;
}

const char* NetworkChangeNotifier::connectionTypeToString(ConnectionType type)
{
    switch (type)
    {
    case CONNECTION_UNKNOWN:
        return "CONNECTION_UNKNOWN";
    case CONNECTION_ETHERNET:
        return "CONNECTION_ETHERNET";
    case CONNECTION_WIFI:
        return "CONNECTION_WIFI";
    case CONNECTION_2G:
        return "CONNECTION_2G";
    case CONNECTION_3G:
        return "CONNECTION_3G";
    case CONNECTION_4G:
        return "CONNECTION_4G";
    case CONNECTION_NONE:
        return "CONNECTION_NONE";
    }
    // Reached only by a value outside the enumeration, such as 7 cast to ConnectionType.
    return "CONNECTION_INVALID";
}

// The registration lives in the current notifier's list: one attempted before a notifier exists is
// not remembered, and none carries over to a later notifier.
void NetworkChangeNotifier::addIPAddressObserver(IPAddressObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_ipAddressObserversMutex);
        notifier->_ipAddressObservers.push_back(observer);
    }
}

void NetworkChangeNotifier::addConnectionTypeObserver(ConnectionTypeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_connectionTypeObserversMutex);
        notifier->_connectionTypeObservers.push_back(observer);
    }
}

void NetworkChangeNotifier::addNetworkChangeObserver(NetworkChangeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_networkChangeObserversMutex);
        notifier->_networkChangeObservers.push_back(observer);
    }
}

void NetworkChangeNotifier::removeIPAddressObserver(IPAddressObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_ipAddressObserversMutex);
        removeAll(notifier->_ipAddressObservers, observer);
    }
}

void NetworkChangeNotifier::removeConnectionTypeObserver(ConnectionTypeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_connectionTypeObserversMutex);
        removeAll(notifier->_connectionTypeObservers, observer);
    }
}

void NetworkChangeNotifier::removeNetworkChangeObserver(NetworkChangeObserver* observer)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_networkChangeObserversMutex);
        removeAll(notifier->_networkChangeObservers, observer);
    }
}

void NetworkChangeNotifier::notifyObserversOfIPAddressChange()
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_ipAddressObserversMutex);
        for (IPAddressObserver* observer : notifier->_ipAddressObservers)
            observer->onIPAddressChanged();
    }
}

void NetworkChangeNotifier::notifyObserversOfConnectionTypeChange()
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_connectionTypeObserversMutex);
        // The current type is asked for with the list's mutex held, so getCurrentConnectionType()
        // must not add or remove connection type observers.
        for (ConnectionTypeObserver* observer : notifier->_connectionTypeObservers)
            observer->onConnectionTypeChanged(notifier->getCurrentConnectionType());
    }
}

void NetworkChangeNotifier::notifyObserversOfNetworkChange(ConnectionType type)
{
    if (NetworkChangeNotifier* notifier = g_networkChangeNotifier)
    {
        Poco::FastMutex::ScopedLock lock(notifier->_networkChangeObserversMutex);
        for (NetworkChangeObserver* observer : notifier->_networkChangeObservers)
            observer->onNetworkChanged(type);
    }
}

// --- NetworkChangeNotifier::NetworkChangeCalculator

NetworkChangeNotifier::NetworkChangeCalculator::NetworkChangeCalculator(const NetworkChangeCalculatorParams& params)
    : _ipAddressOfflineDelay(params.ipAddressOfflineDelay)
    , _ipAddressOnlineDelay(params.ipAddressOnlineDelay)
    , _connectionTypeOfflineDelay(params.connectionTypeOfflineDelay)
    , _connectionTypeOnlineDelay(params.connectionTypeOnlineDelay)
    , _changed(false)
    , _lastAnnouncedType(CONNECTION_NONE)
    , _pendingType(CONNECTION_NONE)
    , _scheduledNotificationId(0)
    , _detached(false)
{
}

// An address change leaves _pendingType and _changed alone: it restarts the wait for a pending
// announcement but causes none by itself.
void NetworkChangeNotifier::NetworkChangeCalculator::onIPAddressChanged()
{
    Poco::Timespan delay;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        delay = _lastAnnouncedType == CONNECTION_NONE ? _ipAddressOfflineDelay : _ipAddressOnlineDelay;
    }
    scheduleNotification(delay);
}

void NetworkChangeNotifier::NetworkChangeCalculator::onConnectionTypeChanged(ConnectionType type)
{
    TAVR_DEBUG("onConnectionTypeChanged is: %s", connectionTypeToString(type));
    Poco::Timespan delay;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        // _changed remembers a detour that ends where it began: after WIFI was announced, NONE and
        // then WIFI again leave the pending type equal to the announced one, yet observers are
        // still told.
        if (type != _pendingType)
        {
            _pendingType = type;
            _changed = true;
        }
        // Both types start as CONNECTION_NONE, so the offline delay also applies until something
        // has been announced. The lock ends before scheduleNotification(), which takes the same
        // non-recursive mutex.
        delay = _lastAnnouncedType == CONNECTION_NONE ? _connectionTypeOfflineDelay : _connectionTypeOnlineDelay;
    }
    scheduleNotification(delay);
}

void NetworkChangeNotifier::NetworkChangeCalculator::scheduleNotification(const Poco::Timespan& delay)
{
    // The scheduled call holds the calculator only weakly: one the loop has already taken when
    // the notifier goes finds it gone.
    std::weak_ptr<NetworkChangeCalculator> weakSelf = weak_from_this();
    const Foundation::Callback<void> callback([weakSelf] {
        if (std::shared_ptr<NetworkChangeCalculator> self = weakSelf.lock())
            self->notify();
    });
    Foundation::RunLoop& loop = Foundation::RunLoop::defaultRunLoop();
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_detached)
        return;
    // Cancelling before scheduling makes the last event set the time: with a delay of 1000 ms,
    // events at 0 and 300 ms give one call at about 1300 ms. Holding _mutex across both steps
    // keeps two threads from each leaving a call scheduled, and keeps detach() from slipping in
    // after the _detached test.
    loop.cancelPerform(_scheduledNotificationId);
    loop.performAfterDelay(callback, wholeMilliseconds(delay), &_scheduledNotificationId);
}

void NetworkChangeNotifier::NetworkChangeCalculator::notify()
{
    Poco::FastMutex::ScopedLock announcing(_announceMutex);
    ConnectionType type;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        // Nothing is announced when the type is the announced one and never moved in between.
        if (_detached || (_pendingType == _lastAnnouncedType && !_changed))
            return;
        _changed = false;
        _lastAnnouncedType = _pendingType;
        type = _pendingType;
    }
    // _mutex is free here, so raw events can still be recorded while observers run; _announceMutex
    // stays held, so announcements never overlap.
    notifyObserversOfNetworkChange(type);
}

// Must not be called from inside onNetworkChanged(): notify() holds _announceMutex there, and
// waiting for it on the same thread would deadlock. The notifier's destructor comes through here,
// so the same holds for destroying the notifier.
void NetworkChangeNotifier::NetworkChangeCalculator::detach()
{
    Poco::FastMutex::ScopedLock announcing(_announceMutex);
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Set under _mutex, so a later scheduleNotification() returns early and a call the loop has
    // already taken finds the flag in notify().
    _detached = true;
    // The destructor calls this, and an exception leaving a destructor would end the process.
    try
    {
        Foundation::RunLoop::defaultRunLoop().cancelPerform(_scheduledNotificationId);
    }
    catch (const Poco::Exception& e)
    {
        // No default loop: nothing can have been scheduled on it.
        TAVR_DEBUG("no notification to cancel: %s", e.displayText().c_str());
    }
    _scheduledNotificationId = 0;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
