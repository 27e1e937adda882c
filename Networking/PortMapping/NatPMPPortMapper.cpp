/*
 * Talks NAT-PMP with the default gateway: init opens the libnatpmp handle and asks for the public
 * address, mapPort and unmapPort then run one request and answer through exchangeMapping, and
 * close ends the connection. The waiting loops share one shape: test the deadline and _available,
 * read without blocking, then pause for a short time, so a close from another thread takes effect
 * quickly. _available is the shared stop flag, _mappedPort tells whether a mapping exists, and
 * _calls decides which thread closes the handle. mapPort and unmapPort need an init that
 * succeeded.
 */
#include "Networking/PortMapping/NatPMPPortMapper.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

namespace {

const int WRONG_TYPE_PAUSE_MS = 100;
const int MAX_POLL_MS = 100;
// How many answers of another type exchangeMapping meets with a new request before it only pauses
// and reads on. unmapPort, which close may be waiting for, gets just one.
const int MAPPING_RESENDS = 100;
const int UNMAPPING_RESENDS = 1;

} // namespace

// Counts a running init, mapPort or unmapPort. When the last one leaves a mapper that close
// flagged from another thread, it closes the libnatpmp handle: only the thread that uses the
// socket closes it, so its descriptor is never closed (and reused) under a running call.
class NatPMPPortMapper::CallScope
{
public:
    explicit CallScope(NatPMPPortMapper& mapper) : _mapper(mapper)
    {
        Poco::Mutex::ScopedLock lock(_mapper._mutex);
        ++_mapper._calls;
    }

    ~CallScope()
    {
        Poco::Mutex::ScopedLock lock(_mapper._mutex);
        // mapPort can call unmapPort, so scopes nest: the count goes 1, 2, 1, 0 and the handle
        // survives the inner exit. _handleOpen keeps a handle that a failed init has closed from
        // being closed twice.
        if (--_mapper._calls == 0 && !_mapper._available && _mapper._handleOpen)
            _mapper.closeHandle();
    }

private:
    NatPMPPortMapper& _mapper;
};

NatPMPPortMapper::NatPMPPortMapper(PortMappingState::Ptr state)
    : _available(false)
    , _privatePort(0)
    , _mappedPort(0)
    , _state(std::move(state))
    , _handleOpen(false)
    , _calls(0)
{
    std::memset(&_natpmp, 0, sizeof(_natpmp));
    // Zero is a valid descriptor, so the cleared struct gets -1 to mark that no socket is open.
    _natpmp.s = -1;
}

NatPMPPortMapper::~NatPMPPortMapper()
{
    try
    {
        // Asks for no unmapping, so an existing mapping stays on the gateway. Exceptions stop here
        // because one leaving a destructor would end the process.
        close(false);
    }
    catch (...)
    {
        TAVR_ERROR("Closing the NAT-PMP connection failed");
    }
}

// Values outside the list, zero and above included, give "unknown error": when
// sendpublicaddressrequest returns 1 instead of 2, init logs "1 (unknown error)".
Foundation::String NatPMPPortMapper::errorCodeToString(const int& code)
{
    switch (code)
    {
    case -1: return "invalid arguments passed to the function";
    case -2: return "socket() failed. check errno for details";
    case -3: return "can't get default gateway IP";
    case -4: return "close() failed. check errno for details";
    case -5: return "recvfrom() failed. check errno for details";
    case -6: return "readnatpmpresponseorretry() called while no NAT-PMP request was pending";
    case -7: return "the gateway does not support NAT-PMP";
    case -8: return "connect() failed. check errno for details";
    case -9: return "packet not received from the network gateway";
    case -10: return "send() failed. check errno for details";
    case -11: return "fcntl() failed. check errno for details";
    case -12: return "gettimeofday() failed. check errno for details";
    case -14: return "unsupported version";
    case -15: return "unsupported operation code";
    case -49: return "undefined error";
    case -51: return "unauthorized";
    case -52: return "network failure";
    case -53: return "out of resources";
    case -100: return "no data available for the moment. try again later";
    default: return "unknown error";
    }
}

void NatPMPPortMapper::closeHandle()
{
    closenatpmp(&_natpmp);
    _natpmp.s = -1;
    _handleOpen = false;
}

bool NatPMPPortMapper::init()
{
    // Must come before the CallScope: with _calls at 1, close would only shut the old socket down,
    // and initnatpmp would then overwrite a handle that was never closed.
    close(false);
    _privatePort = 0;
    _mappedPort = 0;
    CallScope call(*this);

    {
        Poco::Mutex::ScopedLock lock(_mutex);
        const int result = initnatpmp(&_natpmp, 0, 0);
        if (result != 0)
        {
            TAVR_DEBUG("initnatpmp() failed, initnatpmp() returned %d (%s)", result,
                       errorCodeToString(result).c_str());
            _available = false;
            // libnatpmp can fail after creating its socket, for example when it finds no default
            // gateway, so the descriptor is released on this path too.
            closeHandle();
            return false;
        }
        _handleOpen = true;
        _available = true;
    }
    TAVR_DEBUG("initnatpmp(): NAT-PMP device initialized.");

    _state->updateState(LOOKING_FOR_GATEWAY, "Looking for NAT-PMP gateway");

    const int sent = sendpublicaddressrequest(&_natpmp);
    // The request is two bytes long and the call returns the number sent, so any other value, even
    // a positive one, is a failure.
    if (sent != 2)
    {
        TAVR_DEBUG("initnatpmp() failed, sendpublicaddressrequest() returned %d (%s)", sent,
                   errorCodeToString(sent).c_str());
        Poco::Mutex::ScopedLock lock(_mutex);
        _available = false;
        closeHandle();
        return false;
    }

    const Poco::Timestamp start;
    int result = NATPMP_TRYAGAIN;
    for (;;)
    {
        // The limit is 5 seconds in microseconds. The pauses in this loop are at most about 100
        // ms, so init ends shortly after the limit is reached.
        if (start.elapsed() > LOOKUP_TIMEOUT_US)
        {
            TAVR_DEBUG("initnatpmp() failed, readnatpmpresponseorretry() timed out");
            Poco::Mutex::ScopedLock lock(_mutex);
            _available = false;
            closeHandle();
            return false;
        }
        // A close from another thread: the handle is closed when this call leaves.
        if (!_available)
        {
            TAVR_DEBUG("initnatpmp() failed, readnatpmpresponseorretry() interrupted from the outside: %d (%s)",
                       result, errorCodeToString(result).c_str());
            return false;
        }
        natpmpresp_t response;
        std::memset(&response, 0, sizeof(response));
        result = readnatpmpresponseorretry(&_natpmp, &response);
        if (result >= 0 && response.type == NATPMP_RESPTYPE_PUBLICADDRESS)
        {
            Poco::Net::IPAddress address(&response.pnu.publicaddress.addr, sizeof(response.pnu.publicaddress.addr));
            {
                Poco::Mutex::ScopedLock lock(_mutex);
                _publicAddress = address;
            }
            TAVR_DEBUG("initnatpmp() succeeded, readnatpmpresponseorretry() found public address (%s)",
                       address.toString().c_str());
            return true;
        }
        if (result >= 0)
        {
            if (!_available)
            {
                TAVR_DEBUG("initnatpmp() failed, readnatpmpresponseorretry() returned wrong response type (%d)",
                           static_cast<int>(response.type));
                return false;
            }
            Poco::Thread::sleep(WRONG_TYPE_PAUSE_MS);
        }
        else if (result == NATPMP_TRYAGAIN)
        {
            waitForAnswer();
        }
        else if (result == NATPMP_ERR_RECVFROM)
        {
            // Also what an unreachable gateway port (an ICMP answer) gives: wait and read on.
            if (_available)
                Poco::Thread::sleep(WRONG_TYPE_PAUSE_MS);
        }
        else
        {
            TAVR_DEBUG("initnatpmp() failed, readnatpmpresponseorretry() returned %d (%s)", result,
                       errorCodeToString(result).c_str());
            Poco::Mutex::ScopedLock lock(_mutex);
            _available = false;
            closeHandle();
            return false;
        }
    }
}

// Takes the time left until libnatpmp's next resend, capped at 100 ms: 40 ms left gives 40, 2.5 s
// gives 100, and an overdue resend gives 0, so the caller reads again at once and the library can
// resend. The result of poll is not needed, because the caller tests the deadline, _available and
// the socket again anyway.
void NatPMPPortMapper::waitForAnswer()
{
    int waitMs = MAX_POLL_MS;
    struct timeval untilResend;
    if (getnatpmprequesttimeout(&_natpmp, &untilResend) == 0)
    {
        const long resendMs = untilResend.tv_sec * 1000L + untilResend.tv_usec / 1000L;
        if (resendMs < waitMs)
            waitMs = resendMs > 0 ? static_cast<int>(resendMs) : 0;
    }
    struct pollfd readable;
    readable.fd = _natpmp.s;
    readable.events = POLLIN;
    readable.revents = 0;
    ::poll(&readable, 1, waitMs);
}

// One limit of 30 seconds covers the first request and its resends together; a resend does not
// restart it. response is cleared before each read, so it means something only when true is
// returned.
bool NatPMPPortMapper::exchangeMapping(const char* operation, std::uint16_t privatePort, std::uint16_t publicPort,
                                       std::uint32_t lifetime, int resends, natpmpresp_t& response)
{
    int result = sendnewportmappingrequest(&_natpmp, NATPMP_PROTOCOL_TCP, privatePort, publicPort, lifetime);
    if (result < 0)
    {
        TAVR_DEBUG("%s failed, sendnewportmappingrequest() returned %d (%s)", operation, result,
                   errorCodeToString(result).c_str());
        return false;
    }

    const Poco::Timestamp start;
    for (;;)
    {
        if (start.elapsed() > REQUEST_TIMEOUT_US)
        {
            TAVR_DEBUG("%s failed, readnatpmpresponseorretry() timed out", operation);
            return false;
        }
        if (!_available)
        {
            TAVR_DEBUG("%s failed, readnatpmpresponseorretry() interrupted from the outside", operation);
            return false;
        }
        std::memset(&response, 0, sizeof(response));
        result = readnatpmpresponseorretry(&_natpmp, &response);
        if (result >= 0 && response.type == NATPMP_RESPTYPE_TCPPORTMAPPING)
            return true;
        if (result >= 0)
        {
            // libnatpmp drops its pending request once an answer of any type arrives, and a
            // further read would give -6. Sending the request again lets the loop go on waiting
            // for the right answer.
            if (resends > 0)
            {
                --resends;
                result = sendnewportmappingrequest(&_natpmp, NATPMP_PROTOCOL_TCP, privatePort, publicPort, lifetime);
                if (result < 0)
                {
                    TAVR_DEBUG("%s failed, sendnewportmappingrequest() returned %d (%s)", operation, result,
                               errorCodeToString(result).c_str());
                    return false;
                }
            }
            else if (!_available)
            {
                TAVR_DEBUG("%s failed, readnatpmpresponseorretry() returned wrong response type (%d)", operation,
                           static_cast<int>(response.type));
                return false;
            }
            else
            {
                Poco::Thread::sleep(WRONG_TYPE_PAUSE_MS);
            }
        }
        else if (result == NATPMP_TRYAGAIN)
        {
            waitForAnswer();
        }
        else
        {
            // init reads on after NATPMP_ERR_RECVFROM; here that error ends the exchange like the
            // others.
            TAVR_DEBUG("%s failed, readnatpmpresponseorretry() returned %d (%s)", operation, result,
                       errorCodeToString(result).c_str());
            return false;
        }
    }
}

bool NatPMPPortMapper::mapPort(const int& port)
{
    CallScope call(*this);
    if (!isAvailable())
    {
        _mappedPort = 0;
        TAVR_ERROR("Port forwarding failed! NatPMP gateway has not been detected");
        return false;
    }
    // The object remembers a single mapping, so the old one is removed before its ports are
    // overwritten. A failed removal does not stop the new attempt.
    if (isMapped())
        unmapPort();

    _state->updateState(MAPPING_CONFIGURATION, "Configuring NAT-PMP port mapping");

    natpmpresp_t response;
    const std::uint16_t requested = static_cast<std::uint16_t>(port);
    if (!exchangeMapping("mapPort()", requested, requested, LIFETIME, MAPPING_RESENDS, response))
        return false;

    // Set before _mappedPort, which is what isMapped tests, so a thread that sees the port mapped
    // also finds the private port that unmapPort has to send.
    _privatePort = port;
    // The gateway may grant another external port than the one asked for: a request for 5000
    // answered with 5001 leaves 5001 here, and getExternalAddress reports that.
    _mappedPort = response.pnu.newportmapping.mappedpublicport;
    TAVR_DEBUG("mapPort() succeeded, remote address %s:%d mapped to local port %d",
               getExternalAddress().host().toString().c_str(), static_cast<int>(_mappedPort),
               static_cast<int>(response.pnu.newportmapping.privateport));
    return true;
}

bool NatPMPPortMapper::unmapPort()
{
    CallScope call(*this);
    _state->updateState(MAPPING_DEREGISTRATION, "Unmapping port");
    if (!isAvailable())
    {
        TAVR_ERROR("Port unmapping failed, gateway has not been detected!");
        return false;
    }
    if (_mappedPort <= 0)
    {
        TAVR_ERROR("Port unmapping failed, remote port is invalid!");
        return false;
    }

    natpmpresp_t response;
    // In NAT-PMP a lifetime of 0 asks the gateway to delete the mapping. The answer has the same
    // type as for a new mapping, so one exchange method serves both.
    if (!exchangeMapping("unmapPort()", static_cast<std::uint16_t>(_privatePort.load()),
                         static_cast<std::uint16_t>(_mappedPort.load()), 0, UNMAPPING_RESENDS, response))
        return false;

    // Cleared only after the gateway has answered; an exchange that timed out leaves both ports
    // set, so unmapPort can be tried again.
    _privatePort = 0;
    _mappedPort = 0;
    TAVR_DEBUG("unmapPort() succeeded");
    return true;
}

void NatPMPPortMapper::close(bool unmap)
{
    // Read under the lock but used after its release, so an unmapping exchange of up to 30 seconds
    // does not block getExternalAddress on another thread. The unmapping also has to precede the
    // clearing of _available, because unmapPort refuses to work on an unavailable mapper.
    bool callRunning;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        callRunning = _calls > 0;
    }
    // A call on the other thread owns the socket now; the mapping it may be making is not
    // complete yet, so there is nothing of it to remove.
    if (unmap && isMapped() && !callRunning)
        unmapPort();

    Poco::Mutex::ScopedLock lock(_mutex);
    // A second close, or one before init, finds the flag false and does nothing.
    if (_available)
    {
        _available = false;
        if (_calls > 0)
            ::shutdown(_natpmp.s, SHUT_RDWR); // wakes the call; it closes the handle as it leaves
        else
            closeHandle();
        _mappedPort = 0;
        _publicAddress = Poco::Net::IPAddress();
    }
}

bool NatPMPPortMapper::isAvailable() const
{
    return _available;
}

bool NatPMPPortMapper::isMapped() const
{
    return _mappedPort != 0;
}

Poco::Net::SocketAddress NatPMPPortMapper::getExternalAddress()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return Poco::Net::SocketAddress(_publicAddress, static_cast<Poco::UInt16>(_mappedPort.load()));
}

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
