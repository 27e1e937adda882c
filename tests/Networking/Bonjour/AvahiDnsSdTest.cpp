/*
 * Checks the conversions between Avahi's conventions and those of DNS-SD with fixed inputs: error
 * codes, the trailing dot of names, and string lists against the length-prefixed TXT form.
 */
#include "Networking/Bonjour/AvahiDnsSd.h"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <gtest/gtest.h>

#include <string>

namespace AvahiDnsSd = Vantrell::Halvern::Networking::Bonjour::AvahiDnsSd;

namespace {

TEST(AvahiDnsSd, ErrorsMapToDnsSdCodes)
{
    // The mapping cannot be reversed: six kinds of invalid input share -65540, and both ways of
    // having no daemon share -65563.
    const struct
    {
        int avahi;
        int dnsSd;
    } cases[] = {
        {AVAHI_OK, 0},
        {AVAHI_ERR_INVALID_SERVICE_TYPE, -65540},
        {AVAHI_ERR_INVALID_HOST_NAME, -65540},
        {AVAHI_ERR_INVALID_DOMAIN_NAME, -65540},
        {AVAHI_ERR_INVALID_SERVICE_NAME, -65540},
        {AVAHI_ERR_INVALID_INTERFACE, -65540},
        {AVAHI_ERR_INVALID_ARGUMENT, -65540},
        {AVAHI_ERR_NO_MEMORY, -65539},
        {AVAHI_ERR_NOT_FOUND, -65538},
        {AVAHI_ERR_TIMEOUT, -65568},
        {AVAHI_ERR_NO_DAEMON, -65563},
        {AVAHI_ERR_DISCONNECTED, -65563},
        {AVAHI_ERR_FAILURE, -65537},
        {AVAHI_ERR_DBUS_ERROR, -65537},
        {AVAHI_ERR_OS, -65537},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AvahiDnsSd::errorFromAvahi(c.avahi), c.dnsSd) << avahi_strerror(c.avahi);
}

TEST(AvahiDnsSd, NamesGetExactlyOneTrailingDot)
{
    EXPECT_EQ(AvahiDnsSd::withTrailingDot("local").str(), "local.");
    EXPECT_EQ(AvahiDnsSd::withTrailingDot("local.").str(), "local.");
    EXPECT_EQ(AvahiDnsSd::withTrailingDot("_airplay._tcp").str(), "_airplay._tcp.");
    // A null name is treated as an empty one, which leaves just the dot.
    EXPECT_EQ(AvahiDnsSd::withTrailingDot(nullptr).str(), ".");
    EXPECT_EQ(AvahiDnsSd::withoutTrailingDot("_airplay._tcp."), "_airplay._tcp");
    EXPECT_EQ(AvahiDnsSd::withoutTrailingDot("_airplay._tcp"), "_airplay._tcp");
    EXPECT_EQ(AvahiDnsSd::withoutTrailingDot(""), "");
}

TEST(AvahiDnsSd, TxtWireFormKeepsRecordOrder)
{
    // Avahi builds the list by prepending, so a walk from its head meets the strings last to
    // first. The repeated deviceid shows why the order counts: where the later duplicate wins, CD
    // must stay last.
    AvahiStringList* txt = avahi_string_list_new("deviceid=AB", "model", "deviceid=CD", nullptr);
    // The prefixes are lengths: 0x0b for the eleven characters of deviceid=AB, 5 for model. The
    // literals are split because the d of deviceid would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(AvahiDnsSd::txtWireForm(txt).str(),
              std::string("\x0b" "deviceid=AB" "\x05" "model" "\x0b" "deviceid=CD"));
    avahi_string_list_free(txt);

    // A record without strings is written as one empty string, a single zero length byte.
    EXPECT_EQ(AvahiDnsSd::txtWireForm(nullptr).str(), std::string(1, '\0'));
}

} // namespace
