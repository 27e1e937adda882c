// What an AirPlay receiver sends on the reverse event channel: after the "/reverse" upgrade,
// the input is the receiver's side of the connection (HTTP requests with property-list event
// bodies), then the receiver closes its side. The event receiver reconnects once it is through
// with a connection, which ends each input. It must read any input without failing, and come
// back.
#include "FuzzSupport.h"

#include "Common/AirPlayEventReceiver.h"
#include "Server/Foundation/AutoPtr.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using Vantrell::AirPlay::Error;
using Vantrell::AirPlay::EventCategory;
using Vantrell::AirPlay::EventReceiver;
using Vantrell::AirPlay::PlaybackInfo;
using Vantrell::AirPlay::PlaybackState;
using Vantrell::Foundation::String;

namespace {

class Delegate : public EventReceiver::Delegate
{
public:
    void onConnectionEstablished(EventReceiver*) override {}
    void onConnectionClosed(EventReceiver*, bool) override {}
    void onAirPlayEventReceived(EventReceiver*, int, EventCategory, PlaybackState, const String&,
                                const PlaybackInfo&) override
    {
    }
    void onAccessLogChanged(EventReceiver*) override {}
    void onErrorReceived(EventReceiver*, EventCategory, const Error&) override {}
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The receiver's end: accepts the event receiver's connections and answers their upgrade.
class Receiver
{
public:
    Receiver()
        : _listener(Poco::Net::SocketAddress("127.0.0.1", 0))
        , _events(new EventReceiver(String()))
    {
        std::signal(SIGPIPE, SIG_IGN);
        // As the program's network settings do at start.
        Poco::Net::HTTPSessionInstantiator::registerInstantiator();
        _events->addDelegate(&_delegate);
        _events->connect("127.0.0.1", _listener.address().port(), String());
        _connection = next();
    }

    ~Receiver()
    {
        // The event receiver may be waiting for the answer to its next upgrade: a reset
        // connection ends that wait, a closed port the attempts after it.
        _listener.close();
        _connection.close();
        _events->disconnect();
        _events->removeDelegate(&_delegate);
    }

    void send(const std::string& input)
    {
        readUpgradeRequest();
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n" + input;
        try
        {
            _connection.sendBytes(answer.data(), static_cast<int>(answer.size()));
            _connection.shutdownSend();
        }
        catch (const Poco::Exception&)
        {
            // The event receiver closed first.
        }
        // Its next connection shows it is through with this one.
        Poco::Net::StreamSocket done = next();
        _connection.close();
        _connection = done;
    }

private:
    Poco::Net::StreamSocket next()
    {
        if (!_listener.poll(Poco::Timespan(20, 0), Poco::Net::Socket::SELECT_READ))
            fail("the event receiver did not connect again within 20 s");
        Poco::Net::StreamSocket socket = _listener.acceptConnection();
        socket.setLinger(true, 0);
        socket.setReceiveTimeout(Poco::Timespan(20, 0));
        return socket;
    }

    void readUpgradeRequest()
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const int n = _connection.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                fail("the event receiver sent no upgrade request");
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.compare(0, 14, "POST /reverse ") != 0)
            fail("the event receiver sent another request than the upgrade");
    }

    Poco::Net::ServerSocket _listener;
    Delegate _delegate;
    Vantrell::Foundation::AutoPtr<EventReceiver> _events;
    Poco::Net::StreamSocket _connection;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Receiver receiver;
    receiver.send(Fuzz::text(data, size));
    return 0;
}
