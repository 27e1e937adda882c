/*
 * Checks the parts of port mapping that need no gateway: the fixed texts for NAT-PMP and UPnP
 * error codes, the address comparison, the interrupts and the parser for search answers. Four of
 * the tests run a table of cases through a single function and print the failing case. The
 * interrupt test has no table: its result depends on which UPnPRequest objects are alive when the
 * interrupt comes, so the order of its statements matters.
 */
#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/UPnPInterrupt.h"
#include "Networking/PortMapping/UPnPPortMapper.h"

#include <miniupnpc/upnpcommands.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vantrell::Halvern::Networking::PortMapping;

TEST(PortMapperText, NatPmpResultCodes)
{
    // 0 and -13 have no text of their own here and expect the fallback. Unlike the UPnP table
    // below, 0 is not reported as success.
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "invalid arguments passed to the function"},
        {-5, "recvfrom() failed. check errno for details"},
        {-7, "the gateway does not support NAT-PMP"},
        {-12, "gettimeofday() failed. check errno for details"},
        {-13, "unknown error"},
        {-14, "unsupported version"},
        {-51, "unauthorized"},
        {-53, "out of resources"},
        {-100, "no data available for the moment. try again later"},
        {0, "unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, NatPMPPortMapper::errorCodeToString(c.first).str()) << c.first;
}

TEST(PortMapperText, UpnpErrorCodes)
{
    // 713 lies right below the known 714, so it must reach the fallback and not a neighbour's
    // text.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "success"},
        {402, "invalid arguments"},
        {714, "no such entry in array"},
        {718, "The port mapping entry specified conflicts with a mapping assigned previously to another client"},
        {727, "ExternalPort must be a wildcard and cannot be a specific port value"},
        {713, "unknown error"},
        {-3, "unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, UPnPPortMapper::errorCodeToString(c.first).str()) << c.first;
}

TEST(PortMapperText, CompareAddressesCountsSharedLeadingBits)
{
    struct Case
    {
        Poco::UInt32 first, second;
        // Length of the common prefix in bits. 0xC0A80105 ^ 0xC0A80101 is 4, so the third lowest
        // bit is the first to differ and 32 - 3 = 29 bits are shared.
        int shared;
    };
    const std::vector<Case> cases = {
        {0xC0A80105u, 0xC0A80101u, 29}, // 192.168.1.5 and 192.168.1.1
        {0x0A000007u, 0xC0A80101u, 0},  // 10.0.0.7 and 192.168.1.1
        {0x7F000001u, 0x7F000001u, 32},
        {0x00000000u, 0x00000001u, 31},
        {0x80000000u, 0x00000000u, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shared, UPnPPortMapper::compareAddresses(c.first, c.second)) << std::hex << c.first;
}

TEST(PortMapperText, InterruptsWithNothingRunningChangeNothing)
{
    EXPECT_EQ(0, upnpDiscoverInterrupt());
    EXPECT_EQ(0, upnpConnectInterrupt());
    UPnPRequest request;
    // The two interrupts above came before this request existed, so they must not fail it: the 0
    // passed in comes back.
    EXPECT_EQ(0, request.result(0));
    EXPECT_EQ(1, upnpConnectInterrupt());
    EXPECT_EQ(UPNPCOMMAND_HTTP_ERROR, request.result(0)) << "a request an interrupt met fails";
    UPnPRequest later;
    EXPECT_EQ(0, later.result(0)) << "only the requests running at the interrupt";
}

TEST(PortMapperText, SearchAnswers)
{
    struct Case
    {
        const char* name;
        std::string answer;
        bool accepted;
        std::string location;
    };
    // The text holds NUL bytes, so the case below builds its string from the array size less the
    // terminator. Built from the bare pointer it would end at the first NUL, before the LOCATION
    // line.
    static const char binary[] = "HTTP/1.1 200 OK\r\n\0\0\xff:\r\nLOCATION: http://10.0.0.1/x\r\n";
    // The host part comes on top of MAX_URL_LENGTH characters, so the URL is over the limit
    // wherever exactly the boundary lies.
    const std::string longUrl = "http://10.0.0.1/" + std::string(MAX_URL_LENGTH, 'a');
    const std::vector<Case> cases = {
        {"IGD", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\nUSN: u\r\n\r\n",
         true, "http://10.0.0.1:5000/rootDesc.xml"},
        {"lower-case keys, bare newlines", "HTTP/1.0 200 OK\nlocation:http://10.0.0.1/d.xml\n", true,
         "http://10.0.0.1/d.xml"},
        {"not 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", false, ""},
        {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", false, ""},
        {"no location", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", false, ""},
        {"not http", "HTTP/1.1 200 OK\r\nLOCATION: file:///etc/passwd\r\n\r\n", false, ""},
        {"URL too long", "HTTP/1.1 200 OK\r\nLOCATION: " + longUrl + "\r\n\r\n", false, ""},
        {"truncated", "HTTP/1.1 2", false, ""},
        {"binary", std::string(binary, sizeof(binary) - 1), true,
         "http://10.0.0.1/x"},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases)
    {
        std::string location, target, usn;
        EXPECT_EQ(c.accepted, parseSearchAnswer(c.answer.data(), c.answer.size(), location, target, usn)) << c.name;
        // What a rejected answer leaves in location is not checked.
        if (c.accepted)
        {
            EXPECT_EQ(c.location, location) << c.name;
        }
    }
}
