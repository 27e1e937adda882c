// The TLS connection to one Cast receiver: frames channel messages, keeps the heartbeat,
// challenges the receiver after every connect and hands application messages to its
// delegates. Held through AutoPtr (the Cast session control creates one and reuses it for
// every receiver). All network work runs in one loop on a thread of the shared pool; other
// threads only queue messages and wake the loop through a local socket pair. Sends to a
// receiver that went away raise SIGPIPE, which the engine host ignores process-wide.
#pragma once

#include "Common/GoogleCastMessage.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Nullable.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Clock.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <memory>

namespace Vantrell {
namespace GoogleCast {

class DeviceAuthVerifier;

class Connection : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("googlecast.connection")

public:
    // Told on the loop's thread with the connection's mutex held: copy what is needed and
    // hand the work to another thread; never call connect() or disconnect() from here.
    class Delegate
    {
    public:
        // The connection broke down (or could not be made) without being asked to stop.
        virtual void onConnectionInterrupted(Connection& connection) = 0;

        // A message of an application namespace arrived.
        virtual void onMessageReceived(Connection& connection, const Message& message) = 0;

    protected:
        virtual ~Delegate() {}
    };

    // A stream socket over a descriptor that already exists; closing it closes the descriptor.
    class FDSocket : public Poco::Net::StreamSocket
    {
    public:
        explicit FDSocket(int descriptor);
    };

    // The heartbeat and the limits on blocking network steps. Changes take effect at the next
    // connect.
    struct Timings
    {
        Poco::Timespan pingInterval = Poco::Timespan(5, 0);
        Poco::Timespan pongTimeout = Poco::Timespan(30, 0);
        // Each of: the TCP connect, the TLS handshake, the sending of one frame, the wait for
        // the receiver's device authentication when trusted roots are set.
        Poco::Timespan ioTimeout = Poco::Timespan(10, 0);
    };

    static const char* const NAMESPACE_HEARTBEAT;
    static const char* const NAMESPACE_DEVICE_AUTH;
    static const char* const DEFAULT_SOURCE_ID;
    static const char* const DEFAULT_DESTINATION_ID;

    // The longest message a frame may announce; a longer one (or one with the top bit set)
    // ends the connection before anything is allocated for it.
    static const uint32_t MAX_FRAME_LENGTH = 65536;

    // Idle: no address, no loop.
    Connection();

    // Starts connecting to the receiver at address and returns once the loop runs, before the
    // TCP and TLS connection exists; the device-authentication challenge is queued. A connect
    // to the address in use does nothing; one to another address ends the running loop first.
    void connect(const Poco::Net::SocketAddress& address);

    // Ends the connection, if any, and returns once the loop has ended. Delegates are not told.
    void disconnect();

    // Queues a copy for the loop, from any thread, connected or not; messages queued while
    // idle go out after the next connect.
    void sendMessage(const Message& message);

    // Queues the device-authentication challenge.
    void sendAuthMessage();

    // Returns once every message queued before the call has been written, or the connection
    // has ended; at once when idle.
    void flushPendingMessages();

    // The receiver's address while a connection is wanted; the wildcard address otherwise.
    Poco::Net::SocketAddress currentAddress() const;

    // Whether a connection is wanted: from connect() until disconnect() or a breakdown.
    bool isConnected() const;

    // Not owned; told in registration order. Removal takes out the first entry of delegate.
    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

    void setTimings(const Timings& timings);

    // The wire envelope of message appended to bytes, after whatever they already hold.
    static void serializeMessage(const Message& message, Foundation::Vector<unsigned char>& bytes);

    // message filled from the envelope in bytes. A frame that does not parse still gives the
    // fields decoded before the damage.
    static void deserializeMessage(Message& message, const unsigned char* bytes, int length);

protected:
    // Disconnects, then closes the wake pair.
    ~Connection() override;

private:
    struct LoopState;
    enum class Outcome
    {
        CONTINUE,
        STOP, // a stop was requested: end quietly
        FAILED // the connection broke down: end and tell the delegates
    };

    void runLoop();
    bool openSocket(LoopState& state, const Poco::Net::SocketAddress& address);
    void awaitSocket(int mode, const Poco::Clock& deadline);
    Outcome iterate(LoopState& state);
    Outcome receiveStep(LoopState& state, Foundation::Nullable<Message>& received);
    Outcome handleReceived(LoopState& state, Foundation::Nullable<Message>& received);
    Outcome sendStep(LoopState& state);
    void writeFrame(LoopState& state, const Message& message);
    void closeSocket();
    bool stopRequested() const;
    void wake();
    void stopLoop();
    void connectionInterrupted();

    Poco::Net::Context::Ptr _context;
    Poco::Net::SecureStreamSocket _socket; // opened, used and closed by the loop only

    mutable Poco::Mutex _mutex;                        // recursive; guards the fields below
    Foundation::Nullable<Poco::Net::SocketAddress> _address; // set exactly while a connection is wanted
    Foundation::List<Message> _outgoing;
    bool _stopRequested;
    Foundation::Vector<Delegate*> _delegates;
    Timings _timings;
    int _socketDescriptor; // the TLS socket's descriptor while the loop has it open, else -1
    bool _loopActive;      // from the start of a loop until it has closed its socket

    Poco::FastMutex _lifecycleMutex; // one connect or disconnect at a time

    Poco::Event _loopStarted;
    Poco::Event _loopEnded;
    Poco::Event _queueTaken;
    Poco::Event _queueDrained;

    std::unique_ptr<FDSocket> _wakeWriter;
    std::unique_ptr<FDSocket> _wakeReader;
};

} // namespace GoogleCast
} // namespace Vantrell
