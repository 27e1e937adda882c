/*
 * Watches the kernel's routing state over netlink and tells the notifier when the machine gains or
 * loses a usable default route. The constructor subscribes to changes and starts a thread in
 * run(), which loads the whole state, then applies each change message to its RoutingState,
 * compares the verdict with _lastReachable and reports a difference through handleStatus(). After
 * each batch it loads the state afresh. isInternetReachable() takes a separate reading on a socket
 * of its own and shares nothing with the thread. The destructor stops the thread with a byte on
 * the wake-up pair and joins it before closing any descriptor.
 */
#include "Server/Core/ReachabilityInterface.h"

#include "Server/Core/LocalSocketPair.h"
#include "Server/Core/NetworkChangeNotifierLinux.h"

#include <Poco/Exception.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

// The groups cover what RoutingState is built from: links, addresses and routes, the latter two
// for IPv4 and IPv6.
const unsigned SUBSCRIBED_GROUPS =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
const size_t BUFFER_SIZE = 64 * 1024;
// A dump the kernel marks as interrupted by a change is asked again, this often at most.
const int DUMP_ATTEMPTS = 5;
const int DUMP_TIMEOUT_SECONDS = 5;

std::string bytesOf(const rtattr* attribute)
{
    return std::string(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
}

// Copied byte by byte so that the attribute's alignment does not matter. A payload shorter than
// four bytes gives 0.
std::uint32_t u32Of(const rtattr* attribute)
{
    std::uint32_t value = 0;
    if (RTA_PAYLOAD(attribute) >= sizeof(value))
        std::memcpy(&value, RTA_DATA(attribute), sizeof(value));
    return value;
}

// The kernel's links, addresses and default routes as far as reachability needs them, kept up
// to date one routing message at a time.
class RoutingState
{
public:
    void apply(const nlmsghdr* header)
    {
        switch (header->nlmsg_type)
        {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            applyLink(header);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            applyAddress(header);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            applyRoute(header);
            break;
        default:
            break;
        }
    }

    // One default route is enough, provided its link is known, is up and running, and has at least
    // one address. A route whose link has not been seen does not count.
    bool reachable() const
    {
        for (const RouteKey& route : _defaultRoutes)
        {
            const int link = std::get<4>(route);
            const auto flags = _linkFlags.find(link);
            const auto addresses = _addresses.find(link);
            if (flags != _linkFlags.end() && (flags->second & IFF_UP) && (flags->second & IFF_RUNNING)
                && addresses != _addresses.end() && !addresses->second.empty())
                return true;
        }
        return false;
    }

private:
    // family, table, metric, type of service, outgoing link, gateway
    typedef std::tuple<int, std::uint32_t, std::uint32_t, int, int, std::string> RouteKey;

    void applyLink(const nlmsghdr* header)
    {
        // A message too short for its fixed part is ignored, so the fields read below lie inside
        // it.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        if (header->nlmsg_type == RTM_DELLINK)
        {
            _linkFlags.erase(info->ifi_index);
            _addresses.erase(info->ifi_index);
            // AF_UNSPEC stands for every family here, so the IPv6 routes of a removed link go as
            // well.
            dropRoutes(info->ifi_index, AF_UNSPEC);
            return;
        }
        // RTM_NEWLINK also announces changes to a known link, so the flags are overwritten rather
        // than added once.
        _linkFlags[info->ifi_index] = info->ifi_flags;
        // The kernel drops a downed link's IPv4 routes without telling.
        if (!(info->ifi_flags & IFF_UP))
            dropRoutes(info->ifi_index, AF_INET);
    }

    void applyAddress(const nlmsghdr* header)
    {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const ifaddrmsg* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        std::string address;
        int length = static_cast<int>(IFA_PAYLOAD(header));
        for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        {
            // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address, so
            // IFA_LOCAL wins in whichever order the two arrive. IFA_ADDRESS serves where it comes
            // alone, as is usual for IPv6.
            if (attribute->rta_type == IFA_LOCAL || (attribute->rta_type == IFA_ADDRESS && address.empty()))
                address = bytesOf(attribute);
        }
        const std::string key = std::string(1, static_cast<char>(info->ifa_family))
                              + std::string(1, static_cast<char>(info->ifa_prefixlen)) + address;
        const int link = static_cast<int>(info->ifa_index);
        if (header->nlmsg_type == RTM_NEWADDR)
        {
            _addresses[link].insert(key);
            return;
        }
        std::set<std::string>& addresses = _addresses[link];
        addresses.erase(key);
        // Without an IPv4 address left, the kernel drops the link's IPv4 routes without telling.
        bool ipv4Left = false;
        // The first byte of each key is its family, which is all that is needed to find a
        // remaining IPv4 address.
        for (const std::string& other : addresses)
            ipv4Left = ipv4Left || other[0] == AF_INET;
        if (info->ifa_family == AF_INET && !ipv4Left)
            dropRoutes(link, AF_INET);
    }

    void applyRoute(const nlmsghdr* header)
    {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const rtmsg* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
        // Keeps default routes, whose destination prefix has length 0, and of these the unicast
        // ones: a blackhole or unreachable route leads nowhere, and cloned entries are cached
        // copies of other routes.
        if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST || (info->rtm_flags & RTM_F_CLONED))
            return;
        // The header's table field is a single byte. A table number such as 1000 does not fit, so
        // RTA_TABLE, when present, replaces it.
        std::uint32_t table = info->rtm_table;
        std::uint32_t metric = 0;
        // No link has index 0, so a route that names no outgoing link is kept but never makes the
        // machine reachable.
        int link = 0;
        std::string gateway;
        const rtattr* multipath = nullptr;
        int length = static_cast<int>(RTM_PAYLOAD(header));
        for (const rtattr* attribute = RTM_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        {
            switch (attribute->rta_type)
            {
            case RTA_TABLE:
                table = u32Of(attribute);
                break;
            case RTA_PRIORITY:
                metric = u32Of(attribute);
                break;
            case RTA_OIF:
                link = static_cast<int>(u32Of(attribute));
                break;
            case RTA_GATEWAY:
                gateway = bytesOf(attribute);
                break;
            case RTA_MULTIPATH:
                multipath = attribute;
                break;
            default:
                break;
            }
        }
        // Checked after the attributes have been read, because RTA_TABLE may have changed the
        // table.
        if (table == RT_TABLE_LOCAL)
            return;

        std::set<RouteKey> keys;
        // Each next hop becomes a route of its own. With hops over links 2 and 3, losing link 2
        // drops one entry, and the other still counts.
        if (multipath)
        {
            const rtnexthop* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
            int left = static_cast<int>(RTA_PAYLOAD(multipath));
            // A hop has to cover its own header and fit into what is left. A length of 0 would
            // otherwise keep the walk on the same hop forever.
            while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop)
                   && static_cast<int>(hop->rtnh_len) <= left)
            {
                std::string hopGateway;
                // A hop's attributes fill what its 8-byte header leaves: a hop of 16 bytes has 8
                // for them, just enough for one IPv4 gateway with its 4-byte attribute header.
                int hopLength = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
                for (const rtattr* attribute = RTNH_DATA(hop); RTA_OK(attribute, hopLength);
                     attribute = RTA_NEXT(attribute, hopLength))
                {
                    if (attribute->rta_type == RTA_GATEWAY)
                        hopGateway = bytesOf(attribute);
                }
                keys.insert(RouteKey(info->rtm_family, table, metric, info->rtm_tos, hop->rtnh_ifindex, hopGateway));
                left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
        }
        else
        {
            keys.insert(RouteKey(info->rtm_family, table, metric, info->rtm_tos, link, gateway));
        }
        // A deletion takes effect only if every part of the key matches, so routes that differ in
        // metric or gateway alone are kept apart.
        for (const RouteKey& key : keys)
        {
            if (header->nlmsg_type == RTM_NEWROUTE)
                _defaultRoutes.insert(key);
            else
                _defaultRoutes.erase(key);
        }
    }

    void dropRoutes(int link, int family)
    {
        for (auto it = _defaultRoutes.begin(); it != _defaultRoutes.end();)
        {
            if (std::get<4>(*it) == link && (family == AF_UNSPEC || std::get<0>(*it) == family))
                it = _defaultRoutes.erase(it);
            else
                ++it;
        }
    }

    std::map<int, unsigned> _linkFlags;                // by link index
    std::map<int, std::set<std::string>> _addresses;   // by link index: family, prefix, address
    std::set<RouteKey> _defaultRoutes;
};

// Owns a descriptor and closes it when the scope is left, by an exception too. Copying is ruled
// out, as two owners would close the same number twice; a negative value is left alone.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Reads errno, so it has to follow the failed call directly, or an assignment to errno as in
// dumpOnce().
void throwErrno(const std::string& what)
{
    throw Poco::IOException(what, std::strerror(errno), errno);
}

// One dump request of the given kind; false when the kernel marked it interrupted.
bool dumpOnce(int fd, std::uint16_t type, std::uint32_t sequence, RoutingState& state)
{
    struct
    {
        nlmsghdr header;
        union
        {
            ifinfomsg link;
            ifaddrmsg address;
            rtmsg route;
        } body;
    } request;
    // The zeroed body leaves the family at AF_UNSPEC, so one request brings both IPv4 and IPv6
    // entries.
    std::memset(&request, 0, sizeof(request));
    size_t bodySize = sizeof(rtmsg);
    if (type == RTM_GETLINK)
        bodySize = sizeof(ifinfomsg);
    else if (type == RTM_GETADDR)
        bodySize = sizeof(ifaddrmsg);
    // Counts the body that belongs to this type, not the whole union, which is as large as its
    // biggest member.
    request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        throwErrno("cannot ask the kernel for its routing state");

    std::vector<char> buffer(BUFFER_SIZE);
    // Only noted at first: the answer is read through to NLMSG_DONE before the caller is told to
    // start over.
    bool interrupted = false;
    for (;;)
    {
        sockaddr_nl sender;
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0)
        {
            if (errno == EINTR)
                continue;
            throwErrno("cannot read the kernel's routing state");
        }
        // A port id of 0 marks the kernel; datagrams from other processes are passed over.
        if (sender.nl_pid != 0)
            continue;
        int length = static_cast<int>(received);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length))
        {
            // Skips what does not answer this request, such as the remains of an earlier dump on
            // the same socket.
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            if (header->nlmsg_type == NLMSG_DONE)
                return !interrupted;
            if (header->nlmsg_type == NLMSG_ERROR)
            {
                const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // Netlink carries the error negated: -13 in the message becomes errno 13. A
                // message too short to hold an error counts as EPROTO.
                errno = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
                throwErrno("the kernel refused to tell its routing state");
            }
            state.apply(header);
        }
    }
}

// The kernel's whole state, read afresh.
RoutingState dumpRoutingState()
{
    Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0)
        throwErrno("cannot open a routing socket");
    // A kernel that never answers must not hang the caller.
    timeval timeout;
    // The limit applies to each receive, not to the whole dump. When it runs out, recvfrom() fails
    // and dumpOnce() throws.
    timeout.tv_sec = DUMP_TIMEOUT_SECONDS;
    timeout.tv_usec = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::uint32_t sequence = 1;
    for (int attempt = 0; attempt < DUMP_ATTEMPTS; ++attempt)
    {
        // Each attempt starts from an empty state, so nothing of an interrupted one survives. The
        // sequence number runs on: if the address dump with number 2 is interrupted, the next link
        // dump is number 3.
        RoutingState state;
        if (dumpOnce(fd.get(), RTM_GETLINK, sequence++, state) && dumpOnce(fd.get(), RTM_GETADDR, sequence++, state)
            && dumpOnce(fd.get(), RTM_GETROUTE, sequence++, state))
            return state;
    }
    throw Poco::IOException("the routing state kept changing while it was read");
}

} // namespace

ReachabilityInterface::ReachabilityInterface(NetworkChangeNotifierLinux* notifier, const std::string& /*host*/)
    : _notifier(notifier)
    , _socket(-1)
    , _wakeUp{-1, -1}
    , _lastReachable(notifier->getCurrentConnectionType() != NetworkChangeNotifier::CONNECTION_NONE)
{
    try
    {
        _socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (_socket < 0)
            throwErrno("cannot open a routing socket");
        sockaddr_nl local;
        std::memset(&local, 0, sizeof(local));
        local.nl_family = AF_NETLINK;
        local.nl_groups = SUBSCRIBED_GROUPS;
        // Subscribing comes before the thread takes its first dump. A change made during that dump
        // then waits in this socket instead of being missed.
        if (::bind(_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0)
            throwErrno("cannot watch the routing tables");
        if (createLocalSocketPair(_wakeUp) < 0)
            throwErrno("cannot make the wake-up pair");
        // Started last, because run() uses both the socket and the wake-up pair. If an earlier
        // step throws, there is no thread and the destructor just closes what was opened.
        _thread = std::thread(&ReachabilityInterface::run, this);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("network changes will not be noticed: %s", e.displayText().c_str());
    }
}

ReachabilityInterface::~ReachabilityInterface()
{
    if (_thread.joinable())
    {
        const char byte = 0;
        while (::write(_wakeUp[1], &byte, 1) < 0 && errno == EINTR)
        {
        }
        // The thread polls these descriptors until it ends, so it is joined before they are
        // closed. The notifier's calls come from that thread, so the object must not be destroyed
        // from within one: a thread cannot join itself.
        _thread.join();
    }
    for (int fd : {_socket, _wakeUp[0], _wakeUp[1]})
    {
        if (fd >= 0)
            ::close(fd);
    }
}

// Answers from a fresh dump and may block while the kernel is asked. A failed reading counts as
// not reachable.
bool ReachabilityInterface::isInternetReachable()
{
    try
    {
        return dumpRoutingState().reachable();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_STATIC_ERROR("cannot tell whether the internet is reachable: %s", e.displayText().c_str());
        return false;
    }
}

void ReachabilityInterface::run()
{
    ::pthread_setname_np(::pthread_self(), "Reachability");
    RoutingState state;
    std::vector<char> buffer(BUFFER_SIZE);
    // Each message is judged on its own, so a route deleted and added again within one read
    // is still seen going; a fresh read after each batch corrects what the kernel changes
    // without a message.
    const auto judge = [this](const RoutingState& current) {
        const bool reachable = current.reachable();
        // Changes alone are reported. The first comparison is with what the notifier said at
        // construction, so a start without a difference is silent; a route lost and regained gives
        // one connectionDown() and one connectionAvailable().
        if (reachable != _lastReachable)
        {
            _lastReachable = reachable;
            handleStatus(reachable ? REACHABLE_VIA_LOCAL_NETWORK : NOT_REACHABLE);
        }
    };
    const auto refresh = [this, &state, &judge] {
        try
        {
            // If the dump throws, the assignment does not happen: the thread goes on with the
            // state it had and tries again after the next batch.
            state = dumpRoutingState();
            judge(state);
        }
        catch (const Poco::Exception& e)
        {
            TAVR_ERROR("cannot read the routing state: %s", e.displayText().c_str());
        }
    };

    refresh();
    for (;;)
    {
        pollfd descriptors[2] = {{_socket, POLLIN, 0}, {_wakeUp[0], POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            TAVR_ERROR("stopped watching the network: %s", std::strerror(errno));
            return;
        }
        // Any event on the wake-up end, a hang-up included, ends the thread. It is checked first,
        // so a steady flow of routing messages cannot put off the stop beyond the current batch.
        if (descriptors[1].revents)
            return;
        for (;;)
        {
            sockaddr_nl sender;
            socklen_t senderLength = sizeof(sender);
            // Read until nothing is waiting, so a burst of messages costs one fresh dump at the
            // end and not one for each datagram.
            const ssize_t received = ::recvfrom(_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received < 0)
            {
                // ENOBUFS: messages were lost; the fresh read below makes up for them.
                if (errno == EINTR || errno == ENOBUFS)
                    continue;
                break;
            }
            // Only the kernel speaks for the routing tables.
            if (sender.nl_pid != 0)
                continue;
            int length = static_cast<int>(received);
            for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length))
            {
                state.apply(header);
                judge(state);
            }
        }
        refresh();
    }
}

// Runs on the watching thread. A Poco exception from the notifier is logged here, so it does not
// end the watch.
void ReachabilityInterface::handleStatus(Status status)
{
    try
    {
        switch (status)
        {
        case NOT_REACHABLE:
            _notifier->connectionDown();
            break;
        case REACHABLE_VIA_LOCAL_NETWORK:
        case REACHABLE_VIA_CELLULAR:
            _notifier->connectionAvailable();
            break;
        }
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("cannot report a network change: %s", e.displayText().c_str());
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
