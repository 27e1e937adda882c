// Receivers as devices: which browse items make which device, and what the device reads from
// the shared item.
#include "Common/AirPlayDevice.h"
#include "Common/Device.h"
#include "Common/GoogleCastDevice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;
using Vantrell::Pelloro::Device;

namespace {

// Only the constructor's values and the given TXT entries are set. Port, host name and address
// keep what the item starts with, so each device made from it shows its state before resolution.
BonjourBrowseItem::Ptr makeItem(const std::string& name, const std::string& type,
                                const std::map<std::string, std::string>& txt = {})
{
    BonjourBrowseItem::Ptr item(new BonjourBrowseItem(name, type, "local.", 2));
    for (const auto& entry : txt)
        item->txtRecord[entry.first] = entry.second;
    return item;
}

// One row of the table: a service type, whether it must make a device, and which kind.
struct TypeCase
{
    const char* regType;
    bool made;
    // Compared only when made is true; rows that expect no device carry 0 here merely to fill the
    // field.
    int deviceType;
};

class DeviceTypeTable : public ::testing::TestWithParam<TypeCase>
{
};

// Runs once per TypeCase. A row that makes a device goes on to check its kind, that it holds the
// very same item, and the values it reports before anything is resolved.
TEST_P(DeviceTypeTable, MakesADeviceOnlyForTheExactTypeWithItsTrailingDot)
{
    const TypeCase& c = GetParam();
    BonjourBrowseItem::Ptr item = makeItem("Living Room", c.regType);
    Device::Ptr device = Device::deviceForBrowseItem(item);
    // An ASSERT, since the lines below dereference the device: a missing one ends the test here
    // and not in a crash.
    ASSERT_EQ(static_cast<bool>(device), c.made);
    if (!c.made)
        return;
    EXPECT_EQ(device->deviceType(), c.deviceType);
    // Compares raw pointers, so an equal copy of the item would fail too.
    EXPECT_EQ(device->browseItem().get(), item.get()) << "the device must share the item, not copy it";
    EXPECT_EQ(device->displayName().str(), "Living Room");
    // Straight from browsing: nothing resolved yet.
    EXPECT_EQ(device->deviceId().str(), "");
    EXPECT_EQ(device->model().str(), "");
    EXPECT_EQ(device->port(), -1);
    EXPECT_TRUE(device->hostAddress().isWildcard());
}

// The first two rows match exactly. The others each break the match in one way: the final dot left
// off, upper case, another service, or an empty type.
INSTANTIATE_TEST_SUITE_P(Types, DeviceTypeTable,
                         ::testing::Values(TypeCase{"_airplay._tcp.", true, 0}, TypeCase{"_googlecast._tcp.", true, 1},
                                           TypeCase{"_airplay._tcp", false, 0}, TypeCase{"_googlecast._tcp", false, 0},
                                           TypeCase{"_AIRPLAY._tcp.", false, 0}, TypeCase{"_raop._tcp.", false, 0},
                                           TypeCase{"", false, 0}));

// The TXT entries of one receiver and the two values the device must read from them.
struct TxtCase
{
    const char* label;
    const char* regType;
    std::map<std::string, std::string> txt;
    // An empty string is expected both when the key is absent and when its value is empty; the
    // device reports the two alike.
    const char* deviceId;
    const char* model;
};

class DeviceTxtTable : public ::testing::TestWithParam<TxtCase>
{
};

// The lookup has two steps, the exact spelling and then a match that ignores case. An exact key
// settles the search even when its value is empty.
TEST_P(DeviceTxtTable, ReadsTheExactKeyFirstThenAnyAsciiCase)
{
    const TxtCase& c = GetParam();
    Device::Ptr device = Device::deviceForBrowseItem(makeItem("Receiver", c.regType, c.txt));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceId().str(), c.deviceId);
    EXPECT_EQ(device->model().str(), c.model);
}

const char* const AIRPLAY = "_airplay._tcp.";
const char* const CAST = "_googlecast._tcp.";

// In exactWinsOverOtherCase the std::map holds DEVICEID before deviceId, as upper case sorts
// first, yet the answer is A: taking the first match that ignores case would give B. The lambda
// names each test after its label, so labels must be unique and made of characters GoogleTest
// accepts in a name.
INSTANTIATE_TEST_SUITE_P(
    Keys, DeviceTxtTable,
    ::testing::Values(
        TxtCase{"exact", AIRPLAY, {{"deviceId", "AA:01"}, {"model", "AppleTV3,2"}}, "AA:01", "AppleTV3,2"},
        TxtCase{"lowerCase", AIRPLAY, {{"deviceid", "AA:02"}, {"model", "AppleTV5,3"}}, "AA:02", "AppleTV5,3"},
        TxtCase{"upperCase", AIRPLAY, {{"DEVICEID", "AA:03"}, {"MODEL", "X"}}, "AA:03", "X"},
        TxtCase{"exactWinsOverOtherCase", AIRPLAY, {{"DEVICEID", "B"}, {"deviceId", "A"}, {"deviceid", "C"}}, "A", ""},
        TxtCase{"emptyExactValueStillWins", AIRPLAY, {{"deviceId", ""}, {"deviceid", "C"}}, "", ""},
        TxtCase{"absent", AIRPLAY, {{"features", "0x5A7FFFF7"}}, "", ""},
        TxtCase{"emptyValue", AIRPLAY, {{"deviceid", "AA:04"}, {"model", ""}}, "AA:04", ""},
        TxtCase{"nearMissIsNoMatch", AIRPLAY, {{"deviceid ", "x"}, {"device_id", "y"}, {"models", "z"}}, "", ""},
        TxtCase{"castKeys", CAST, {{"id", "0123abcd"}, {"md", "Chromecast"}, {"deviceid", "no"}}, "0123abcd",
                "Chromecast"},
        TxtCase{"castOtherCase", CAST, {{"ID", "FEDC"}, {"Md", "Chromecast Ultra"}}, "FEDC", "Chromecast Ultra"},
        TxtCase{"castIgnoresAirPlayKeys", CAST, {{"deviceId", "no"}, {"model", "no"}}, "", ""}),
    [](const ::testing::TestParamInfo<TxtCase>& info) { return std::string(info.param.label); });

// The TXT record also offers "Kitchen TV", and the device must still show the instance name from
// browsing.
TEST(Device, CastDisplayNameIsTheInstanceNameEvenWithAFriendlyName)
{
    Device::Ptr device = Device::deviceForBrowseItem(
        makeItem("Chromecast-0123abcd", CAST, {{"fn", "Kitchen TV"}, {"id", "0123abcd"}, {"md", "Chromecast"}}));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayName().str(), "Chromecast-0123abcd");
}

// Devices keep no copy of the item's fields, so a resolution written into the item shows through
// every device on it.
TEST(Device, TwoReferencesSeeWhatOneResolutionWroteIntoTheItem)
{
    Device::Ptr first = Device::deviceForBrowseItem(makeItem("Living Room", AIRPLAY));
    // Copying the pointer gives the same device again, while the next line makes a separate device
    // on the same item. Both ways of sharing are covered.
    Device::Ptr second = first;
    Device::Ptr sameItem = Device::deviceForBrowseItem(first->browseItem());

    // The result is built in a copy and then assigned over the shared item. The object changes in
    // place and its address stays, so the devices' pointers still lead to it.
    BonjourBrowseItem resolved(*first->browseItem());
    resolved.hostTarget = "living-room.local.";
    resolved.servicePort = 7000;
    resolved.ipAddress = Poco::Net::IPAddress("10.77.0.2");
    resolved.txtRecord["deviceid"] = "AA:BB:CC:00:00:01";
    *first->browseItem() = resolved;

    // Neither of these devices was touched after the assignment, so the new values can only have
    // come through the item.
    for (const Device::Ptr& device : {second, sameItem})
    {
        EXPECT_EQ(device->port(), 7000);
        EXPECT_EQ(device->hostAddress().toString(), "10.77.0.2");
        EXPECT_EQ(device->deviceId().str(), "AA:BB:CC:00:00:01");
    }
}

// A null item gives a null device, not an exception, so callers can test the result alone.
TEST(Device, NullItemMakesNoDevice)
{
    EXPECT_FALSE(Device::deviceForBrowseItem(BonjourBrowseItem::Ptr()));
}

} // namespace
