// Tells interested objects when the machine's network connection changes. A platform subclass
// reports raw events (an IP address changed, the connection type changed) from its own thread;
// the calculator debounces them into one onNetworkChanged on the default RunLoop. There is at
// most one notifier in the process, reached through the static functions; its creator owns it.
#pragma once

#include "Server/Core/Logging.h"

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Network {

class NetworkChangeNotifier
{
public:
    enum ConnectionType : std::int32_t
    {
        CONNECTION_UNKNOWN = 0, // connected, through a connection of unstated kind
        CONNECTION_ETHERNET = 1,
        CONNECTION_WIFI = 2,
        CONNECTION_2G = 3,
        CONNECTION_3G = 4,
        CONNECTION_4G = 5,
        CONNECTION_NONE = 6 // not connected
    };

    class IPAddressObserver
    {
    public:
        virtual void onIPAddressChanged() = 0;
        virtual ~IPAddressObserver() = default;
    };

    class ConnectionTypeObserver
    {
    public:
        virtual void onConnectionTypeChanged(ConnectionType type) = 0;
        virtual ~ConnectionTypeObserver() = default;
    };

    class NetworkChangeObserver
    {
    public:
        virtual void onNetworkChanged(ConnectionType type) = 0;
        virtual ~NetworkChangeObserver() = default;
    };

    // How long the calculator waits after the last raw event before it announces.
    struct NetworkChangeCalculatorParams
    {
        Poco::Timespan ipAddressOfflineDelay;      // IP address changed, CONNECTION_NONE announced last
        Poco::Timespan ipAddressOnlineDelay;       // IP address changed, any other type announced last
        Poco::Timespan connectionTypeOfflineDelay; // type changed, CONNECTION_NONE announced last
        Poco::Timespan connectionTypeOnlineDelay;  // type changed, any other type announced last
    };

    class NetworkChangeCalculator;

    virtual ~NetworkChangeNotifier();

    NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
    NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

    virtual ConnectionType getCurrentConnectionType() const = 0;

    // A new platform notifier for that address, owned by the caller; it becomes the
    // process-wide notifier.
    static NetworkChangeNotifier* create(const Poco::Net::SocketAddress& address);

    // CONNECTION_UNKNOWN when there is no notifier.
    static ConnectionType getConnectionType();
    // False when there is no notifier.
    static bool isOffline();
    static const char* connectionTypeToString(ConnectionType type);

    // Without a notifier, these do nothing. An observer added twice is called twice; removing
    // removes every occurrence. An observer must not add or remove observers of its own list
    // from inside its notification: the list's mutex is held while it is called.
    static void addIPAddressObserver(IPAddressObserver* observer);
    static void addConnectionTypeObserver(ConnectionTypeObserver* observer);
    static void addNetworkChangeObserver(NetworkChangeObserver* observer);
    static void removeIPAddressObserver(IPAddressObserver* observer);
    static void removeConnectionTypeObserver(ConnectionTypeObserver* observer);
    static void removeNetworkChangeObserver(NetworkChangeObserver* observer);

    static void notifyObserversOfIPAddressChange();
    static void notifyObserversOfConnectionTypeChange();
    static void notifyObserversOfNetworkChange(ConnectionType type);

protected:
    explicit NetworkChangeNotifier(const NetworkChangeCalculatorParams& params);

    // Makes this object the process-wide notifier. A subclass calls it once it can answer
    // getCurrentConnectionType(), since other threads may call it from then on.
    void makeProcessWide();
    // Ends that, if it is; a subclass calls it first thing in its destructor, so no thread
    // reaches it while it is taken apart.
    void withdraw();

private:
    std::vector<IPAddressObserver*> _ipAddressObservers;
    Poco::FastMutex _ipAddressObserversMutex; // guards _ipAddressObservers
    std::vector<ConnectionTypeObserver*> _connectionTypeObservers;
    Poco::FastMutex _connectionTypeObserversMutex; // guards _connectionTypeObservers
    std::vector<NetworkChangeObserver*> _networkChangeObservers;
    Poco::FastMutex _networkChangeObserversMutex; // guards _networkChangeObservers
    // Shared with the notification the calculator has scheduled on the default RunLoop.
    std::shared_ptr<NetworkChangeCalculator> _calculator;
};

// The one live notifier, or null.
extern std::atomic<NetworkChangeNotifier*> g_networkChangeNotifier;

// Turns bursts of raw events into one announcement, the last scheduled delay after the last
// event. Raw events come from any thread; notify() runs on the default RunLoop.
class NetworkChangeNotifier::NetworkChangeCalculator
    : public NetworkChangeNotifier::ConnectionTypeObserver
    , public NetworkChangeNotifier::IPAddressObserver
    , public std::enable_shared_from_this<NetworkChangeCalculator>
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    explicit NetworkChangeCalculator(const NetworkChangeCalculatorParams& params);

    void onConnectionTypeChanged(ConnectionType type) override;
    void onIPAddressChanged() override;

    // Announces the pending type when it differs from the last announced one or changed in
    // between.
    void notify();

    // Cancels the scheduled notification and waits for one being announced; nothing is
    // announced afterwards.
    void detach();

private:
    void scheduleNotification(const Poco::Timespan& delay);

    const Poco::Timespan _ipAddressOfflineDelay;
    const Poco::Timespan _ipAddressOnlineDelay;
    const Poco::Timespan _connectionTypeOfflineDelay;
    const Poco::Timespan _connectionTypeOnlineDelay;

    Poco::FastMutex _mutex; // guards the fields below
    bool _changed;
    ConnectionType _lastAnnouncedType;
    ConnectionType _pendingType;
    std::uint64_t _scheduledNotificationId; // of the pending call on the default RunLoop; 0 for none
    bool _detached;

    Poco::FastMutex _announceMutex; // held while notify() runs, so detach() can wait for it
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
