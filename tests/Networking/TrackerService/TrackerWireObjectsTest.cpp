/*
 * Pins the JSON form of the objects exchanged with the tracker: addresses, server states and
 * presence requests. The writing checks serialize an object to compact text and compare that text
 * whole, so key order, spacing and the closing newline all count. The reading checks parse literal
 * JSON, hand it to deserialize and look at both the returned flag and the fields afterwards,
 * because a refused document can still have changed part of the object.
 */
#include "Networking/TrackerService/AddressAndPort.h"
#include "Networking/TrackerService/PresenceRequest.h"
#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/ServerStatePropertyDeserializer.h"
#include "Server/Core/JsonWriter.h"
#include "TrackerTestSetup.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

using namespace Vantrell::Halvern;
namespace Foundation = Vantrell::Foundation;
using namespace Networking::TrackerService;
using PelloroTest::LogCapture;

namespace {

// A failed serialize is recorded without ending the test, so the caller's comparison still runs
// and shows what was written. ASSERT_TRUE could not stand here, as it needs a function returning
// void.
std::string compact(const TrackerSerializableObject& object)
{
    Json::Value json;
    EXPECT_TRUE(object.serialize(json));
    return Core::JsonWriter::compact(json);
}

} // namespace

TEST(TrackerWireObjects, AddressesAreWrittenAsTheTrackerReadsThem)
{
    // The written form depends on the kind of address: the link-local one loses its "%lo" scope
    // but keeps its brackets, while 2001:db8::5 is written without brackets.
    struct Case
    {
        Poco::Net::SocketAddress address;
        bool remote;
        std::string json;
    } cases[] = {
        {Poco::Net::SocketAddress("192.168.1.20", 46634), true,
         "{\"address\":\"192.168.1.20\",\"port\":46634,\"remote\":true}\n"},
        {Poco::Net::SocketAddress("[fe80::1%lo]:80"), false,
         "{\"address\":\"[fe80::1]\",\"port\":80,\"remote\":false}\n"},
        {Poco::Net::SocketAddress("[2001:db8::5]:1"), false,
         "{\"address\":\"2001:db8::5\",\"port\":1,\"remote\":false}\n"},
    };
    for (const Case& c : cases)
    {
        AddressAndPort::Ptr address = new AddressAndPort(c.address, c.remote);
        EXPECT_EQ(c.json, compact(*address));
    }

    AddressAndPort::Ptr read = new AddressAndPort();
    EXPECT_EQ("0.0.0.0:0", read->address.toString());
    EXPECT_TRUE(read->deserialize(PelloroTest::parseJson("{\"address\":\"10.0.0.1\",\"port\":1112,\"remote\":true}")));
    EXPECT_EQ("10.0.0.1:1112", read->address.toString());
    EXPECT_TRUE(read->remote);
    EXPECT_FALSE(read->deserialize(PelloroTest::parseJson("{\"address\":\"10.0.0.2\",\"port\":1}")));
    EXPECT_EQ("10.0.0.1:1112", read->address.toString());
    // The empty host and port 5 are joined to ":5", which is no address. The capture begins here
    // so that the list compared as a whole holds this one message.
    LogCapture log;
    EXPECT_FALSE(read->deserialize(PelloroTest::parseJson("{\"address\":\"\",\"port\":5,\"remote\":true}")));
    EXPECT_EQ(std::vector<std::string>{"couldn't parse address: :5"},
              log.texts("core.trackerservice"));
}

TEST(TrackerWireObjects, ServerStateJson)
{
    // A fresh state writes its address list and strings even while they are empty, but leaves out
    // publicProperties until it is set.
    ServerState::Ptr state = new ServerState();
    EXPECT_EQ("{\"addresses\":[],\"addressesHash\":\"\",\"certificateHash\":\"\",\"remoteId\":\"\",\"serverId\":\"\","
              "\"serverPin\":\"\"}\n",
              compact(*state));

    state->serverPin = "1234";
    state->serverId = "sid";
    state->remoteId = "rid";
    state->certificateHash = "hash";
    state->addresses.get().push_back(new AddressAndPort(Poco::Net::SocketAddress("10.1.2.3", 46634), true));
    state->publicProperties = ServerStatePropertyDeserializer::deserialize(
        "publicProperties", PelloroTest::parseJson("{\"a\":true,\"b\":[1,\"x\",null],\"c\":{\"d\":2.5}}"));
    // An extra property may carry the name of an ordinary field and then wins: serverId was set to
    // "sid" above, yet "replaced" is written.
    state->extraProperties = new CustomServerStateProperty<std::string>("serverId", "replaced");
    EXPECT_EQ("{\"addresses\":[{\"address\":\"10.1.2.3\",\"port\":46634,\"remote\":true}],\"addressesHash\":\"\","
              "\"certificateHash\":\"hash\",\"publicProperties\":{\"a\":true,\"b\":[1,\"x\"],\"c\":{\"d\":2.5}},"
              "\"remoteId\":\"rid\",\"serverId\":\"replaced\",\"serverPin\":\"1234\"}\n",
              compact(*state));

    // The tree read back: a map of a bool, an array (with its empty element) and a map.
    typedef CustomServerStateProperty<ServerStateProperty::Dictionary> MapProperty;
    typedef CustomServerStateProperty<ServerStateProperty::Array> ArrayProperty;
    const MapProperty* root = dynamic_cast<const MapProperty*>(state->publicProperties.get());
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(3u, root->value.size());
    EXPECT_NE(nullptr, dynamic_cast<const CustomServerStateProperty<bool>*>(root->value.at("a").get()));
    const ArrayProperty* array = dynamic_cast<const ArrayProperty*>(root->value.at("b").get());
    ASSERT_NE(nullptr, array);
    // The null at index 2 survives reading as an empty pointer and is skipped only when writing,
    // hence three elements here against [1,"x"] in the text above.
    ASSERT_EQ(3u, array->value.size());
    // JSON whole numbers are held as double. Casting to a reference throws if the element has
    // another type, so the test fails instead of following a null pointer.
    EXPECT_EQ(1.0, dynamic_cast<const CustomServerStateProperty<double>&>(*array->value[0]).getValue());
    EXPECT_EQ("x", dynamic_cast<const CustomServerStateProperty<std::string>&>(*array->value[1]).getValue());
    EXPECT_FALSE(array->value[2]);
    EXPECT_NE(nullptr, dynamic_cast<const MapProperty*>(root->value.at("c").get()));
}

TEST(TrackerWireObjects, ReadingServerStates)
{
    const std::string strings = "\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\"";
    const std::string good = "{\"address\":\"10.0.0.1\",\"port\":1,\"remote\":true}";
    // The last two members give what the object holds after the read, also when it is refused.
    // Without "addresses" the strings are not taken over, so serverId is empty; with a wrong type
    // they are, so it is "s". A bad second address leaves the first one in the list.
    struct Case
    {
        const char* name;
        std::string json;
        bool result;
        size_t addresses;
        std::string serverId;
    } cases[] = {
        {"no addresses", "{" + strings + "}", false, 0, ""},
        {"addresses not an array", "{" + strings + ",\"addresses\":{}}", false, 0, "s"},
        {"empty list, no hash", "{" + strings + ",\"addresses\":[]}", true, 0, "s"},
        {"second address lacks remote",
         "{" + strings + ",\"addresses\":[" + good + ",{\"address\":\"10.0.0.2\",\"port\":2}]}", false, 1, "s"},
        {"two addresses and a hash",
         "{" + strings + ",\"addresses\":[" + good + "," + good + "],\"addressesHash\":\"h\"}", true, 2, "s"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerState::Ptr state = new ServerState();
        // This address must be gone after each read, even a refused one. If it stayed, the empty
        // list would count 1 and the two-address list 3.
        state->addresses.get().push_back(new AddressAndPort());
        EXPECT_EQ(c.result, state->deserialize(PelloroTest::parseJson(c.json)));
        EXPECT_EQ(c.addresses, state->addresses.get().size());
        EXPECT_EQ(c.serverId, state->serverId.str());
    }

    PresenceRequest::Ptr presence = new PresenceRequest();
    presence->serverId = "s";
    presence->addressesHash = "h";
    EXPECT_EQ("{\"addressesHash\":\"h\",\"serverId\":\"s\"}\n", compact(*presence));
    // Unlike the address above, a refused presence request does not keep its old value: serverId
    // ends empty, neither "s" nor "t".
    EXPECT_FALSE(presence->deserialize(PelloroTest::parseJson("{\"serverId\":\"t\"}")));
    EXPECT_EQ("", presence->serverId.str());
    EXPECT_TRUE(presence->deserialize(PelloroTest::parseJson("{\"serverId\":\"t\",\"addressesHash\":\"g\"}")));
    EXPECT_EQ("t", presence->serverId.str());
}
