/*
 * Checks how a BonjourBrowseItem gathers TXT entries from length-prefixed bytes, and how it starts
 * out and is copied. record() builds the bytes and entries() turns the item's map into plain
 * strings, so the table can set input beside expected result. The table parses each record into a
 * new item. Separate tests cover a second parse into the same item, a length that differs from the
 * buffer's, and copies.
 */
#include "Networking/Bonjour/BonjourBrowseItem.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;

namespace {

// A TXT record in wire form, built byte by byte from its strings.
std::string record(const std::vector<std::string>& strings)
{
    std::string bytes;
    for (const std::string& s : strings)
    {
        // The length has one byte, so a string may have at most 255 characters. "a=1" becomes the
        // byte 3 followed by its three characters.
        bytes.push_back(static_cast<char>(s.size()));
        bytes += s;
    }
    return bytes;
}

// Converts keys and values to std::string, so a result can be compared with a literal map in one
// step, whatever order the item keeps.
std::map<std::string, std::string> entries(const BonjourBrowseItem& item)
{
    std::map<std::string, std::string> result;
    for (const auto& entry : item.txtRecord)
        result[entry.first.str()] = entry.second.str();
    return result;
}

// Takes the length apart from the bytes, so a test can claim fewer than there are, none, or a
// negative number.
std::map<std::string, std::string> parse(const std::string& bytes, int length)
{
    BonjourBrowseItem item("Living Room", "_airplay._tcp.", "local.", 0);
    item.parseTxtRecord(reinterpret_cast<const unsigned char*>(bytes.data()), length);
    return entries(item);
}

struct TxtCase
{
    // Also becomes part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    std::string bytes;
    std::map<std::string, std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TxtCase& c, std::ostream* os)
{
    *os << c.name;
}

// Two characters for "k=" and 253 here make 255, the largest number a length byte can express.
const std::string LONGEST_VALUE(253, 'v'); // with "k=" the longest string a record can hold

std::vector<TxtCase> txtCases()
{
    // The binary case gives std::string its length of 7, four for "bin=" and three for the value,
    // because a plain literal would end at the zero byte. In the last case a length byte of 9 is
    // followed by three characters. That voids the whole call: even "a=1", complete and in front
    // of it, is not added.
    return {
        {"KeyWithValueAndKeyWithoutEquals", record({"deviceid=AB", "model"}), {{"deviceid", "AB"}, {"model", ""}}},
        {"EmptyRecord", std::string(), {}},
        {"SingleEmptyString", record({""}), {}},
        {"LaterDuplicateWins", record({"model=A", "model=B"}), {{"model", "B"}}},
        {"LongestString", record({"k=" + LONGEST_VALUE}), {{"k", LONGEST_VALUE}}},
        {"KeysAreCaseSensitive", record({"deviceid=a", "deviceId=b"}), {{"deviceid", "a"}, {"deviceId", "b"}}},
        {"EqualsWithNothingAfter", record({"pw="}), {{"pw", ""}}},
        {"ValueKeepsFurtherEquals", record({"a=b=c"}), {{"a", "b=c"}}},
        {"ValueKeepsBinaryBytes", record({std::string("bin=\x00\xff\x01", 7)}),
         {{"bin", std::string("\x00\xff\x01", 3)}}},
        {"StringWithoutKeyIsIgnored", record({"=orphan", "ok=1"}), {{"ok", "1"}}},
        {"LastStringRunningPastTheEndAddsNothing", record({"a=1"}) + std::string("\x09" "b=2", 4), {}},
    };
}

class TxtRecordTable : public ::testing::TestWithParam<TxtCase>
{
};

TEST_P(TxtRecordTable, ParsesWireFormIntoEntries)
{
    const TxtCase& c = GetParam();
    EXPECT_EQ(parse(c.bytes, static_cast<int>(c.bytes.size())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(BonjourBrowseItem, TxtRecordTable, ::testing::ValuesIn(txtCases()),
                         [](const ::testing::TestParamInfo<TxtCase>& info) { return std::string(info.param.name); });

TEST(BonjourBrowseItem, ParsingAddsToEntriesAlreadyThere)
{
    BonjourBrowseItem item("Bedroom", "_airplay._tcp.", "local.", 3);
    const std::string first = record({"deviceid=AB", "model=X"});
    const std::string second = record({"model=Y", "features=0x5A7FFFF7"});
    item.parseTxtRecord(reinterpret_cast<const unsigned char*>(first.data()), static_cast<int>(first.size()));
    // The second record replaces model, adds features and leaves deviceid alone, so entries are
    // merged key by key.
    item.parseTxtRecord(reinterpret_cast<const unsigned char*>(second.data()), static_cast<int>(second.size()));
    EXPECT_EQ(entries(item), (std::map<std::string, std::string>{
                                 {"deviceid", "AB"}, {"model", "Y"}, {"features", "0x5A7FFFF7"}}));
}

TEST(BonjourBrowseItem, ReadsOnlyTheGivenLength)
{
    // Twelve bytes are the length byte and the eleven characters of deviceid=AB. The cut falls
    // between two strings, so it is not the overrun that voids a record.
    const std::string bytes = record({"deviceid=AB", "model=X"});
    // The first string only: the second lies beyond the given length.
    EXPECT_EQ(parse(bytes, 12), (std::map<std::string, std::string>{{"deviceid", "AB"}}));
    EXPECT_TRUE(parse(bytes, -1).empty());
    EXPECT_TRUE(parse(bytes, 0).empty());

    BonjourBrowseItem item("Bedroom", "_airplay._tcp.", "local.", 3);
    // The length is positive here, so the null pointer has to be noticed by itself.
    item.parseTxtRecord(nullptr, 12);
    EXPECT_TRUE(item.txtRecord.empty());
}

TEST(BonjourBrowseItem, StartsUnresolvedAndCopiesEveryField)
{
    BonjourBrowseItem item("Living Room", "_airplay._tcp.", "local.", 2);
    // These values mark an item that was found but not yet resolved. The port starts at -1 rather
    // than 0, and the discovery tests rely on that.
    EXPECT_EQ(item.hostTarget.str(), "");
    EXPECT_EQ(item.servicePort, -1);
    EXPECT_EQ(item.ipAddress.toString(), "0.0.0.0");
    EXPECT_EQ(item.addressTtl, 0u);
    EXPECT_TRUE(item.txtRecord.empty());
    EXPECT_EQ(item.interfaceIndex, 2);

    item.hostTarget = "peer.local.";
    item.servicePort = 7000;
    item.ipAddress = Poco::Net::IPAddress("10.77.0.2");
    item.addressTtl = 120;
    item.txtRecord["model"] = "X";

    BonjourBrowseItem copy(item);
    // Starts with other values, so a field the assignment forgot would still show the old one.
    BonjourBrowseItem assigned("Other", "_googlecast._tcp.", "local.", 0);
    assigned = item;
    for (const BonjourBrowseItem* c : {&copy, &assigned})
    {
        EXPECT_EQ(c->instanceName.str(), "Living Room");
        EXPECT_EQ(c->regType.str(), "_airplay._tcp.");
        EXPECT_EQ(c->replyDomain.str(), "local.");
        EXPECT_EQ(c->hostTarget.str(), "peer.local.");
        EXPECT_EQ(c->servicePort, 7000);
        EXPECT_EQ(c->ipAddress.toString(), "10.77.0.2");
        EXPECT_EQ(c->addressTtl, 120u);
        EXPECT_EQ(entries(*c), (std::map<std::string, std::string>{{"model", "X"}}));
        EXPECT_EQ(c->interfaceIndex, 2);
        // The reference count belongs to the object, not to its value: each copy has its own count
        // of one.
        EXPECT_EQ(c->referenceCount(), 1);
    }
    // The copy has its own entries.
    copy.txtRecord["model"] = "Y";
    EXPECT_EQ(item.txtRecord.at("model").str(), "X");
}

} // namespace
