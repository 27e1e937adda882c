/*
 * Keeps one TLS connection to a Cast receiver and exchanges length-prefixed protobuf messages over
 * it. connect starts a loop on a pool thread, which alone reads, writes and closes the TLS socket;
 * other threads queue messages in _outgoing and wake it through a local socket pair. Each turn
 * takes the queue, waits in select, reads, handles heartbeat and authentication, writes and tells
 * the delegates. _mutex guards what the threads share, and _lifecycleMutex, taken before it, lets
 * one connect or disconnect run at a time. _address is set from connect until the loop is stopped
 * or fails.
 */
#include "Common/GoogleCastConnection.h"

#include "Common/CastChannel.pb.h"
#include "Common/GoogleCastDeviceAuthVerifier.h"
#include "Server/Core/AppNapPreventer.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/LocalSocketPair.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/ScopedUnlock.h>

#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace GoogleCast {

namespace {

namespace Wire = extensions::core_api::cast_channel;

// select() leaves only the ready sockets in its lists, so being in a list afterwards means being
// ready.
bool contains(const Poco::Net::Socket::SocketList& list, const Poco::Net::Socket& socket)
{
    return std::find(list.begin(), list.end(), socket) != list.end();
}

// The "type" member of a JSON payload, empty when the payload is not an object holding a text
// there.
std::string payloadType(const Message& message)
{
    const Json::Value payload = message.jsonPayload();
    if (!payload.isObject())
        return std::string();
    const Json::Value& type = payload["type"];
    return type.isString() ? type.asString() : std::string();
}

// Source and destination stay empty here; sendStep fills in the defaults.
Message heartbeatMessage(const char* type)
{
    Message message;
    message.nameSpace = Connection::NAMESPACE_HEARTBEAT;
    Json::Value payload(Json::objectValue);
    payload["type"] = type;
    return message.setJsonPayload(payload);
}

// poll() and select() count in whole milliseconds: rounding down would wake the loop just
// before a due time and make it spin until the time has come.
Poco::Timespan roundedUp(Poco::Clock::ClockDiff microseconds)
{
    if (microseconds <= 0)
        return Poco::Timespan(0);
    // 1 to 1000 microseconds become 1 ms, 1001 become 2 ms.
    return Poco::Timespan((microseconds + 999) / 1000 * 1000);
}

long millisecondsSince(const Poco::Clock& clock)
{
    return static_cast<long>(clock.elapsed() / 1000);
}

} // namespace

const char* const Connection::NAMESPACE_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
const char* const Connection::NAMESPACE_DEVICE_AUTH = "urn:x-cast:com.google.cast.tp.deviceauth";
const char* const Connection::DEFAULT_SOURCE_ID = "sender-pelloro";
const char* const Connection::DEFAULT_DESTINATION_ID = "receiver-0";

// What only the loop touches, made afresh each time a loop starts.
struct Connection::LoopState
{
    Timings timings;
    Foundation::List<Message> sendList; // taken from the queue, not yet written

    // A frame can arrive in pieces over several turns, so its progress is kept here: first up to
    // four header bytes, then a body that grows to bodyLength.
    unsigned char header[4] = {0, 0, 0, 0};
    int headerBytes = 0;
    uint32_t bodyLength = 0;
    std::vector<unsigned char> body;

    // lastPingQueued paces the pings and lastPongReceived limits the receiver's silence;
    // lastPingSent only serves the log.
    Poco::Clock lastPingQueued;
    Poco::Clock lastPongReceived;
    Poco::Clock lastPingSent;

    // Since when taken messages wait for the socket to take bytes again.
    bool waitingToWrite = false;
    Poco::Clock writeWaitStarted;

    // Set while trusted roots are configured and the receiver has not yet proven itself.
    std::unique_ptr<DeviceAuthVerifier> verifier;
    Poco::Clock authenticationDeadline;
    // DER bytes of the certificate the receiver showed in the TLS handshake, handed to the
    // verifier together with the receiver's answer. Filled only when there is a verifier.
    Foundation::Vector<unsigned char> peerCertificate;
};

Connection::FDSocket::FDSocket(int descriptor)
    : Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(descriptor))
{
}

Connection::Connection()
    // TLS 1.2 at least: the system's OpenSSL refuses older versions anyway. Security level 1
    // keeps the older receivers' keys and ciphers acceptable. Receivers present self-signed
    // certificates, so the TLS layer checks none; device authentication proves the receiver.
    : _context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE,
                                      9, false, "DEFAULT:@SECLEVEL=1"))
    , _socket(_context)
    , _stopRequested(false)
    , _socketDescriptor(-1)
    , _loopActive(false)
{
    _context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    int descriptors[2] = {-1, -1};
    if (Halvern::createLocalSocketPair(descriptors) != 0)
        throw Poco::IOException("Cannot create the wake-up socket pair of a Cast connection");
    _wakeWriter.reset(new FDSocket(descriptors[0]));
    _wakeReader.reset(new FDSocket(descriptors[1]));
    // A wake byte already waiting is enough: a full pair must never block a caller.
    _wakeWriter->setBlocking(false);
    // Reading must not block either: runLoop empties the pair by reading until nothing is left.
    _wakeReader->setBlocking(false);
}

Connection::~Connection()
{
    try
    {
        // Waits for the loop to end, which matters because the loop holds only a plain pointer to
        // this object.
        disconnect();
        _wakeWriter->close();
        _wakeReader->close();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Closing the connection failed: %s", e.displayText().c_str());
    }
}

void Connection::connect(const Poco::Net::SocketAddress& address)
{
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    Poco::Mutex::ScopedLock lock(_mutex);
    // A failed or stopped connection has cleared _address, so the same receiver can be tried again
    // after that.
    if (!_address.isNull() && _address.value().host() == address.host() && _address.value().port() == address.port())
    {
        TAVR_DEBUG("Trying to connect to same address, ignoring connection request");
        return;
    }
    TAVR_INFO("Requesting connection to %s", address.toString().c_str());
    // Has to come before the new address is set: it clears the old address and queue, and returns
    // only once the old loop has let go of the socket that the new one uses again.
    stopLoop();
    _address.assign(address);
    _loopStarted.reset();
    // Set here under the mutex, not by the loop itself: a disconnect that gets the mutex before
    // the loop does must already see a loop to wait for.
    _loopActive = true;
    // The loop must not keep the connection alive: the last release ends it through the
    // destructor's disconnect.
    Foundation::AsyncExecutor::defaultExecutor().run(
        Foundation::Callback<void>(this, &Connection::runLoop, Foundation::DoNothingOwnershipPolicy<Connection>()));
    // The loop signals before it first takes the mutex.
    _loopStarted.wait();
    // Queued while the mutex is still held, so what other threads send from now on lines up behind
    // the challenge. It goes out once the handshake is done.
    sendAuthMessage();
}

// Returns when the loop has ended. The loop's own thread, and so a delegate callback, must not
// call this or connect to another address: it would wait for itself.
void Connection::disconnect()
{
    // stopLoop gives up _mutex while it waits; this lock keeps another connect or disconnect out
    // of that gap.
    Poco::FastMutex::ScopedLock lifecycle(_lifecycleMutex);
    Poco::Mutex::ScopedLock lock(_mutex);
    stopLoop();
}

// Releases waiting flushes, asks the loop to end and waits until it has. The stop flag, address
// and queue are reset only after that, so the loop sees the request up to its last step.
void Connection::stopLoop()
{
    // Called with the mutex held once (and the lifecycle lock): waiting releases it.
    _queueTaken.set();
    _queueDrained.set();
    const bool connected = !_address.isNull();
    if (connected)
    {
        TAVR_INFO("Requesting disconnect");
        // Raised before the shutdown and the wake, so a loop roused by either already finds the
        // request and does not report an interruption.
        _stopRequested = true;
        // Closing here would neither wake a loop blocked on the socket nor keep its number
        // from being reused under it: shutting it down wakes the loop, which then closes it.
        if (_socketDescriptor >= 0)
            ::shutdown(_socketDescriptor, SHUT_RDWR);
        wake();
    }
    // Also waits out the tail of a loop that ended on its own, which may still be closing
    // the socket.
    while (_loopActive)
    {
        // Undoes one level of the recursive mutex. With a second level held, the loop could not
        // take the mutex to finish. The flag is tested again after each wait, so it decides, not
        // the event.
        Poco::ScopedUnlock<Poco::Mutex> unlock(_mutex);
        _loopEnded.wait();
    }
    if (connected)
    {
        _stopRequested = false;
        _address = Foundation::Nullable<Poco::Net::SocketAddress>();
        _outgoing.get().clear();
    }
}

// Needs no connection: a message queued while none is up stays in the queue for the next loop.
void Connection::sendMessage(const Message& message)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _outgoing.get().push_back(message);
    wake();
}

void Connection::sendAuthMessage()
{
    Wire::DeviceAuthMessage challenge;
    // Asking for the mutable field creates the empty challenge, and its mere presence makes this
    // message one. It is sent even when no trusted roots are set; handleReceived then drops the
    // answer.
    challenge.mutable_challenge();
    const std::string bytes = challenge.SerializeAsString();
    Message message;
    message.nameSpace = NAMESPACE_DEVICE_AUTH;
    message.isBinary = 1;
    message.binaryPayload = Foundation::Buffer(bytes.begin(), bytes.end());
    sendMessage(message);
}

// Waits until a loop turn has begun and then until one has ended with nothing left to write. It
// also returns when the connection ends, so returning is no proof that the messages went out. The
// loop's own thread must not call it, since that thread sets both events.
void Connection::flushPendingMessages()
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (_address.isNull())
            return;
        _queueTaken.reset();
        _queueDrained.reset();
        // Without this an idle loop would sleep on in select, and the flush with it, until the
        // next ping is due.
        wake();
    }
    // The waits are outside the lock because the loop needs the mutex to finish its turn.
    _queueTaken.wait();
    _queueDrained.wait();
}

Poco::Net::SocketAddress Connection::currentAddress() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _address.isNull() ? Poco::Net::SocketAddress() : _address.value();
}

// True from the moment connect has set the address, so also while the handshake is still running.
bool Connection::isConnected() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return !_address.isNull();
}

void Connection::addDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates.pushBack(delegate);
}

// Delegates are told with the mutex held, so once this returns to another thread, no callback to
// the delegate is running. A removal made inside a callback counts from the next round, as the
// current one goes through a copy.
void Connection::removeDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates.erase(delegate);
}

void Connection::setTimings(const Timings& timings)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // A running loop keeps the copy it took at its start; new values count from the next loop on.
    _timings = timings;
}

// Appends to `bytes` and leaves what is there, which lets writeFrame reserve room for the length
// in front.
void Connection::serializeMessage(const Message& message, Foundation::Vector<unsigned char>& bytes)
{
    Wire::CastMessage wire;
    wire.set_protocol_version(Wire::CastMessage::CASTV2_1_0);
    wire.set_source_id(message.sourceId.str());
    wire.set_destination_id(message.destinationId.str());
    wire.set_namespace_(message.nameSpace.str());
    if (message.isBinary)
    {
        wire.set_payload_type(Wire::CastMessage::BINARY);
        const std::vector<unsigned char>& payload = message.binaryPayload.data().get();
        wire.set_payload_binary(std::string(payload.begin(), payload.end()));
    }
    else
    {
        wire.set_payload_type(Wire::CastMessage::STRING);
        wire.set_payload_utf8(message.textPayload.str());
    }
    std::vector<unsigned char>& out = bytes.get();
    const size_t offset = out.size();
    // This call also stores the sizes that SerializeWithCachedSizesToArray relies on, so the
    // message must not change between the two.
    const size_t size = wire.ByteSizeLong();
    out.resize(offset + size);
    wire.SerializeWithCachedSizesToArray(out.data() + offset);
}

void Connection::deserializeMessage(Message& message, const unsigned char* bytes, int length)
{
    Wire::CastMessage wire;
    // Unchecked on purpose: a damaged frame still yields the fields decoded before the damage.
    wire.ParsePartialFromArray(bytes, length);
    message.sourceId = wire.source_id();
    message.destinationId = wire.destination_id();
    message.nameSpace = wire.namespace_();
    // Every payload type other than STRING is taken as binary.
    if (wire.payload_type() != Wire::CastMessage::STRING)
    {
        message.isBinary = 1;
        const std::string& payload = wire.payload_binary();
        message.binaryPayload = Foundation::Buffer(payload.begin(), payload.end());
    }
    else
    {
        message.isBinary = 0;
        message.textPayload = wire.payload_utf8();
    }
}

bool Connection::stopRequested() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _stopRequested;
}

void Connection::wake()
{
    const char byte = 0;
    try
    {
        // The byte's value means nothing. If sending fails, the message is still queued, and the
        // loop comes round by itself when its select wait runs out.
        _wakeWriter->sendBytes(&byte, 1);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Cannot wake the connection loop: %s", e.displayText().c_str());
    }
}

// Opens the socket, takes turns until one returns something other than CONTINUE, then closes up.
// Failures in opening, reading and writing can arrive here as exceptions; they become an
// interruption unless a stop was requested.
void Connection::runLoop()
{
    // A connection takes its pool thread for as long as it lives.
    Foundation::AsyncExecutor::LongLivedScope longLived;
    Halvern::AppNapPreventer appNapPreventer;
    _loopStarted.set();

    LoopState state;
    Poco::Net::SocketAddress address;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        state.timings = _timings;
        if (!_address.isNull())
            address = _address.value();
    }
    // Wake bytes written while no loop ran would only make empty turns.
    char stale[64];
    // A byte for a message queued just now may be swallowed too. Nothing is lost by that, as the
    // first turn takes the queue and checks for a stop before it waits.
    while (_wakeReader->receiveBytes(stale, sizeof(stale)) > 0)
    {
    }

    try
    {
        if (openSocket(state, address))
        {
            // The clocks start after the handshake, so a slow one does not count towards the PONG
            // limit, and the first ping is due one full interval from here.
            state.lastPingQueued.update();
            state.lastPongReceived.update();
            state.lastPingSent.update();
            while (iterate(state) == Outcome::CONTINUE)
            {
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Caught exception: %s", e.displayText().c_str());
        TAVR_ERROR("Time since last sent ping: %lims, last received pong: %lims", millisecondsSince(state.lastPingSent),
                   millisecondsSince(state.lastPongReceived));
        Poco::Mutex::ScopedLock lock(_mutex);
        // stopLoop shuts the socket down, which can surface here as an error; the delegates are
        // not told of an end that was asked for.
        if (!_stopRequested)
            connectionInterrupted();
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Caught exception: %s", e.what());
        Poco::Mutex::ScopedLock lock(_mutex);
        if (!_stopRequested)
            connectionInterrupted();
    }

    Poco::Mutex::ScopedLock lock(_mutex);
    // Reached on every way out, also when connectionInterrupted has closed the socket already.
    closeSocket();
    // Nothing more will be written: a flush that started while the loop was stopping returns.
    _queueTaken.set();
    _queueDrained.set();
    _loopActive = false;
    // Nothing of this object may be touched after this: a waiting destructor goes on.
    _loopEnded.set();
}

// Returns true with the handshake done, false when a stop came first, and throws on failure. The
// one deadline covers the TCP connection and the handshake together.
bool Connection::openSocket(LoopState& state, const Poco::Net::SocketAddress& address)
{
    Poco::Clock deadline;
    deadline += state.timings.ioTimeout.totalMicroseconds();
    // Does not wait for the receiver; the handshake loop below does the waiting.
    _socket.connectNB(address);
    {
        // Publishing the descriptor and reading the flag under one lock leaves no gap: either
        // stopLoop finds the descriptor and shuts it down, or this finds the flag.
        Poco::Mutex::ScopedLock lock(_mutex);
        _socketDescriptor = _socket.impl()->sockfd();
        if (_stopRequested)
            return false;
    }
    for (;;)
    {
        const int result = _socket.completeHandshake();
        if (result == 1)
            break;
        if (result == 0)
            throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
        // A negative result names the direction TLS is waiting for. Waiting for the other one
        // could sleep until the deadline although the handshake could go on.
        awaitSocket(result == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                 : Poco::Net::Socket::SELECT_READ,
                    deadline);
    }

    const Foundation::String rootsPath = Halvern::Core::InfoUtil::instance().trustedCastRootsPath();
    if (rootsPath.empty())
    {
        TAVR_WARNING("The receiver at %s is not authenticated: no trusted Cast roots are set",
                     address.toString().c_str());
        return true;
    }
    state.verifier.reset(new DeviceAuthVerifier(rootsPath));
    // The receiver's time to answer starts here, after the handshake. The challenge has been
    // waiting in the queue since connect and leaves with the first messages.
    state.authenticationDeadline.update();
    state.authenticationDeadline += state.timings.ioTimeout.totalMicroseconds();
    const Poco::Net::X509Certificate certificate = _socket.peerCertificate();
    X509* x509 = const_cast<X509*>(certificate.certificate());
    // With a null target the call only reports the length. The second call writes the bytes and
    // moves its pointer past them, which is why it gets a copy in `cursor`.
    const int length = i2d_X509(x509, nullptr);
    if (length <= 0)
        throw Poco::Net::SSLException("Cannot read the receiver's TLS certificate");
    std::vector<unsigned char>& der = state.peerCertificate.get();
    der.resize(length);
    unsigned char* cursor = der.data();
    i2d_X509(x509, &cursor);
    return true;
}

void Connection::awaitSocket(int mode, const Poco::Clock& deadline)
{
    // A default Clock holds the present time, so this is what is left of the limit: with 5 s
    // allowed and 4.2 s used, the poll waits about 0.8 s. Repeated waits therefore share one
    // limit.
    const Poco::Clock::ClockDiff remaining = deadline - Poco::Clock();
    if (remaining <= 0 || !_socket.poll(roundedUp(remaining), mode))
        throw Poco::TimeoutException("The receiver did not answer in time");
}

// One turn of the loop. STOP means the end was requested and nobody is told; FAILED means
// connectionInterrupted has already run. The stop flag is read again after steps that can take
// time.
Connection::Outcome Connection::iterate(LoopState& state)
{
    if (stopRequested())
        return Outcome::STOP;
    _queueTaken.set();
    // New messages are taken only when the previous batch is written, which keeps them in the
    // order they were queued.
    if (state.sendList.empty())
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        state.sendList.get().splice(state.sendList.end(), _outgoing.get());
    }
    if (stopRequested())
        return Outcome::STOP;

    // OpenSSL may already hold the next record's bytes, which the socket no longer shows.
    const bool tlsBuffered = _socket.available() > 0;
    // The wake-up socket is in the list so that a queued message, a flush or a stop ends the wait
    // early.
    Poco::Net::Socket::SocketList readList{_socket, *_wakeReader};
    Poco::Net::Socket::SocketList writeList;
    if (!state.sendList.empty())
        writeList.push_back(_socket);
    Poco::Net::Socket::SocketList exceptList{_socket};
    // The wait ends at the earliest due time. With a ping due in 2 s and 1.5 s left for
    // authentication, it is 1.5 s. The PONG limit is not included, so it is noticed at the latest
    // in the turn of the next ping.
    Poco::Clock::ClockDiff wait = state.timings.pingInterval.totalMicroseconds() - state.lastPingQueued.elapsed();
    if (state.verifier)
        wait = std::min(wait, state.authenticationDeadline - Poco::Clock());
    if (!state.sendList.empty())
    {
        // The bound of one frame's sending also holds between frames: a receiver that stops
        // reading just as a batch fits the buffers must not hold the queue for ever.
        if (!state.waitingToWrite)
        {
            state.waitingToWrite = true;
            state.writeWaitStarted.update();
        }
        const Poco::Clock::ClockDiff left =
            state.timings.ioTimeout.totalMicroseconds() - state.writeWaitStarted.elapsed();
        if (left <= 0)
            throw Poco::TimeoutException("The receiver did not answer in time");
        wait = std::min(wait, left);
    }
    // The buffered bytes can be read at once; select is still called, without waiting, to learn
    // about the other sockets.
    if (tlsBuffered)
        wait = 0;
    bool failed = false;
    if (Poco::Net::Socket::select(readList, writeList, exceptList, roundedUp(wait)) < 0)
    {
        TAVR_DEBUG("Select returned -1");
        failed = true;
    }
    // Tested before the socket's state is judged, because the shutdown in stopLoop makes the
    // socket look closed by the receiver.
    if (stopRequested())
        return Outcome::STOP;
    if (contains(readList, *_wakeReader))
    {
        char byte;
        // One byte a turn is enough: any left over only make the next select return at once.
        _wakeReader->receiveBytes(&byte, 1);
    }

    Foundation::Nullable<Message> received;
    if (contains(exceptList, _socket))
        failed = true;
    else
    {
        if (tlsBuffered || contains(readList, _socket))
            failed = receiveStep(state, received) == Outcome::FAILED;
        // Remembered now because handleReceived empties `received` for the messages it consumes. A
        // turn that completed a message does not write; that waits for the next turn.
        const bool completed = !received.isNull();
        if (!failed && state.lastPingQueued.elapsed() >= state.timings.pingInterval.totalMicroseconds())
        {
            state.sendList.get().push_back(heartbeatMessage("PING"));
            // Counted from queueing, not from sending, so a socket that takes no bytes does not
            // gather another ping each turn.
            state.lastPingQueued.update();
        }
        // Only a PONG resets this clock; other messages from the receiver do not count as a sign
        // of life.
        if (!failed && state.lastPongReceived.elapsed() > state.timings.pongTimeout.totalMicroseconds())
        {
            TAVR_WARNING("No PONG for %lims", millisecondsSince(state.lastPongReceived));
            failed = true;
        }
        if (!failed && completed)
            failed = handleReceived(state, received) == Outcome::FAILED;
        // Comes after handleReceived, so an answer completed in this very turn still counts.
        if (!failed && state.verifier && state.authenticationDeadline.isElapsed(0))
        {
            TAVR_WARNING("The receiver did not answer the device-authentication challenge in time");
            failed = true;
        }
        if (!failed && !completed && contains(writeList, _socket) && sendStep(state) == Outcome::STOP)
            return Outcome::STOP;
    }

    // Held to the end of the turn, callbacks included. The mutex is recursive, so a delegate may
    // call sendMessage from its callback.
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_stopRequested)
        return Outcome::STOP;
    // Both lists have to be empty: a message queued during this turn keeps a flush waiting for a
    // later one.
    if (_outgoing.empty() && state.sendList.empty())
        _queueDrained.set();
    if (!received.isNull())
    {
        const Message& message = received.value();
        if (!message.isBinary)
            TAVR_TRACE("Received message: %s", message.textPayload.c_str());
        // A delegate may remove itself while being told.
        const Foundation::Vector<Delegate*> delegates(_delegates);
        for (Delegate* delegate : delegates)
            delegate->onMessageReceived(*this, message);
    }
    // Comes after the delivery above, so a message completed in a failing turn reaches the
    // delegates before the interruption does.
    if (failed)
    {
        TAVR_WARNING("Connection terminated");
        connectionInterrupted();
        return Outcome::FAILED;
    }
    return Outcome::CONTINUE;
}

// Reads what is there and returns; at most one frame is completed per call, and `received` stays
// empty until then. A frame is a four-byte length, highest byte first, followed by that many bytes
// of message.
Connection::Outcome Connection::receiveStep(LoopState& state, Foundation::Nullable<Message>& received)
{
    if (state.headerBytes < 4)
    {
        const int count = _socket.receiveBytes(state.header + state.headerBytes, 4 - state.headerBytes);
        if (count == 0)
        {
            TAVR_DEBUG("The receiver closed the connection");
            return Outcome::FAILED;
        }
        if (count < 0) // the TLS layer needs more bytes first
            return Outcome::CONTINUE;
        state.headerBytes += count;
        if (state.headerBytes < 4)
            return Outcome::CONTINUE;
        // Header bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
        state.bodyLength = (uint32_t(state.header[0]) << 24) | (uint32_t(state.header[1]) << 16) |
                           (uint32_t(state.header[2]) << 8) | uint32_t(state.header[3]);
        // Checked before the body buffer is sized by a number the receiver chose.
        if (state.bodyLength > MAX_FRAME_LENGTH)
        {
            TAVR_WARNING("The receiver announced a frame of %u bytes", state.bodyLength);
            return Outcome::FAILED;
        }
        state.body.clear();
        // Only read on when the bytes are there: the socket may hold nothing more yet.
        if (state.bodyLength > 0 && _socket.available() <= 0)
            return Outcome::CONTINUE;
    }
    const size_t have = state.body.size();
    if (have < state.bodyLength)
    {
        // Grown to full size for the read, then cut to what really came, so the size is the count
        // of bytes received. With 40 of 100 bytes there and 25 more read, it goes from 40 to 100
        // and back to 65. A negative count leaves it at 40.
        state.body.resize(state.bodyLength);
        const int count = _socket.receiveBytes(state.body.data() + have, static_cast<int>(state.bodyLength - have));
        state.body.resize(have + std::max(count, 0));
        if (count == 0)
        {
            TAVR_DEBUG("The receiver closed the connection");
            return Outcome::FAILED;
        }
    }
    // A length of 0 also ends up here, straight after its header, and yields a message without
    // content.
    if (state.body.size() == state.bodyLength)
    {
        Message message;
        deserializeMessage(message, state.body.data(), static_cast<int>(state.body.size()));
        received.assign(message);
        state.body.clear();
        // Makes the next call start with a new header.
        state.headerBytes = 0;
    }
    return Outcome::CONTINUE;
}

// Consumes heartbeat and device-authentication messages by emptying `received`, so the delegates
// get only the others. `message` refers into `received` and must not be used after that.
Connection::Outcome Connection::handleReceived(LoopState& state, Foundation::Nullable<Message>& received)
{
    const Message& message = received.value();
    if (message.nameSpace == NAMESPACE_HEARTBEAT)
    {
        const std::string type = payloadType(message);
        // The reply goes to the front, ahead of messages still waiting. Heartbeats of other types
        // are dropped.
        if (type == "PING")
            state.sendList.get().push_front(heartbeatMessage("PONG"));
        else if (type == "PONG")
            state.lastPongReceived.update();
        received = Foundation::Nullable<Message>();
        return Outcome::CONTINUE;
    }
    if (message.nameSpace == NAMESPACE_DEVICE_AUTH)
    {
        Outcome outcome = Outcome::CONTINUE;
        if (state.verifier)
        {
            const Foundation::String reason = state.verifier->verify(message.binaryPayload, state.peerCertificate);
            if (reason.empty())
            {
                TAVR_INFO("The receiver proved its identity");
                // Without the verifier the deadline no longer applies, and later authentication
                // messages are dropped unchecked.
                state.verifier.reset();
            }
            else
            {
                TAVR_WARNING("The receiver failed device authentication: %s", reason.c_str());
                outcome = Outcome::FAILED;
            }
        }
        received = Foundation::Nullable<Message>();
        return outcome;
    }
    return Outcome::CONTINUE;
}

// Writes the whole list. If a stop or an exception cuts it short, the list is not cleared, but the
// loop ends then and its state goes with it.
Connection::Outcome Connection::sendStep(LoopState& state)
{
    for (const Message& queued : state.sendList)
    {
        if (stopRequested())
            return Outcome::STOP;
        // A copy, so that the default ids can be filled in while the list stays unchanged.
        Message message(queued);
        if (message.sourceId.empty())
            message.sourceId = DEFAULT_SOURCE_ID;
        if (message.destinationId.empty())
            message.destinationId = DEFAULT_DESTINATION_ID;
        if (!message.isBinary)
        {
            if (message.nameSpace == NAMESPACE_HEARTBEAT && payloadType(message) == "PING")
                state.lastPingSent.update();
            TAVR_TRACE("Sending text message: %s", message.textPayload.c_str());
        }
        writeFrame(state, message);
    }
    state.sendList.get().clear();
    state.waitingToWrite = false;
    return Outcome::CONTINUE;
}

void Connection::writeFrame(LoopState& state, const Message& message)
{
    Foundation::Vector<unsigned char> frame;
    // Four places for the length, which is known only after the message has been appended behind
    // them.
    frame.get().assign(4, 0);
    serializeMessage(message, frame);
    std::vector<unsigned char>& bytes = frame.get();
    // The length leaves out its own four bytes: a 300-byte message gives 0, 0, 1, 44.
    const uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
    bytes[0] = static_cast<unsigned char>(length >> 24);
    bytes[1] = static_cast<unsigned char>(length >> 16);
    bytes[2] = static_cast<unsigned char>(length >> 8);
    bytes[3] = static_cast<unsigned char>(length);

    // One blocking send, bounded: a receiver that stops reading must not hold the loop (and
    // every caller of flushPendingMessages) for ever.
    Poco::Clock deadline;
    deadline += state.timings.ioTimeout.totalMicroseconds();
    const unsigned char* cursor = bytes.data();
    int remaining = static_cast<int>(bytes.size());
    while (remaining > 0)
    {
        // After a wait the same cursor and length are offered again, as OpenSSL expects when a
        // write is repeated.
        const int count = _socket.sendBytes(cursor, remaining);
        if (count > 0)
        {
            cursor += count;
            remaining -= count;
            continue;
        }
        awaitSocket(count == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ ? Poco::Net::Socket::SELECT_READ
                                                                                     : Poco::Net::Socket::SELECT_WRITE,
                    deadline);
    }
}

void Connection::closeSocket()
{
    // Runs on the loop thread with the mutex held, so disconnect never shuts down a number
    // that has been closed and handed out again.
    _socketDescriptor = -1;
    // An exception leaving here would keep runLoop from setting its events, and whoever waits for
    // the loop would wait for ever.
    try
    {
        _socket.close();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_DEBUG("Closing the socket: %s", e.displayText().c_str());
    }
}

// Called on the loop thread with the mutex held. Queue, socket and address are reset before the
// delegates are told, so isConnected() is already false in their callback, and a message they send
// there stays queued for the next connection.
void Connection::connectionInterrupted()
{
    _outgoing.get().clear();
    closeSocket();
    _address = Foundation::Nullable<Poco::Net::SocketAddress>();
    _queueTaken.set();
    _queueDrained.set();
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        delegate->onConnectionInterrupted(*this);
}

} // namespace GoogleCast
} // namespace Vantrell
