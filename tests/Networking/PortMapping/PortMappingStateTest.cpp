/*
 * Checks the published port mapping state without a gateway: what a new controller publishes, how
 * updates reach the published JSON, and how an object is filled from such JSON again. Updates go
 * in through the state object and are read back from ManagerState, one instance shared by all the
 * tests. Each test therefore creates its own controller or state first, and version checks compare
 * with a number taken just before the call instead of a fixed one.
 */
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/ManagerState.h"
#include "support/LogCapture.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Networking::PortMapping;

namespace {

// Returns a value, so it cannot use a fatal assertion: text that does not parse is reported and
// the test runs on.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// Reads what was published and not the state object, so a change that was never published shows up
// as a difference.
Json::Value published()
{
    return Model::ManagerState::instance().value("PortMappingState");
}

// Converts to standard strings so that whole lists can be compared, order included, and printed by
// gtest.
std::vector<std::string> interfaces(const PortMappingState& state)
{
    std::vector<std::string> result;
    for (const Vantrell::Foundation::String& address : state.interfaces())
        result.push_back(address.str());
    return result;
}

} // namespace

TEST(PortMappingState, NewControllerPublishesUninitializedWithEmptyMembers)
{
    // The constructor alone publishes the initial state, with no call to configure. It replaces
    // whatever an earlier test left under the same key.
    PortMappingController controller;
    const Json::Value value = published();
    EXPECT_EQ("PortMappingState", value["class"].asString());
    EXPECT_EQ("UNINITIALIZED", value["Status"].asString());
    EXPECT_EQ(0, value["RemotePort"].asInt());
    // The type is checked apart from the value because jsoncpp also turns a null into "", and the
    // size of a null is 0 as well. Without these checks a missing member would pass.
    EXPECT_TRUE(value["Description"].isString());
    EXPECT_EQ("", value["Description"].asString());
    EXPECT_TRUE(value["Interfaces"].isArray());
    EXPECT_EQ(0u, value["Interfaces"].size());
    EXPECT_EQ("0.0.0.0", controller.getRealExternalAdress().toString());
    EXPECT_FALSE(controller.isAvailable());
    EXPECT_FALSE(controller.isMapped());
    EXPECT_EQ("0.0.0.0:0", controller.getExternalAddress().toString());
}

TEST(PortMappingState, StopWithoutMapperPublishesNothing)
{
    PortMappingController controller;
    // Taken after the construction, which publishes by itself and would otherwise count as a
    // change.
    const Poco::Int64 before = Model::ManagerState::instance().version();
    // configure was never called, so there is nothing to stop. The status stays UNINITIALIZED and
    // does not become MAPPING_STOPPED as it does after a run.
    controller.stop(true);
    EXPECT_EQ(before, Model::ManagerState::instance().version());
    EXPECT_EQ("UNINITIALIZED", published()["Status"].asString());
}

TEST(PortMappingState, UpdatesPublishTheWholeItem)
{
    PortMappingState::Ptr state(new PortMappingState);
    // Sets only the status and description. They must still be there after the next update, which
    // sets only the port and interfaces, since each update publishes all members together.
    state->updateState(MAPPING_SUCCEEDED, "done");
    Vantrell::Foundation::Vector<Vantrell::Foundation::String> list;
    list.pushBack("11.22.33.44");
    state->updateRemotePortAndInterfaces(8001, list);
    Json::Value value = published();
    EXPECT_EQ("MAPPING_SUCCEEDED", value["Status"].asString());
    EXPECT_EQ("done", value["Description"].asString());
    EXPECT_EQ(8001, value["RemotePort"].asInt());
    ASSERT_EQ(1u, value["Interfaces"].size());
    EXPECT_EQ("11.22.33.44", value["Interfaces"][0].asString());

    // An empty list is an empty array, not a missing member.
    state->updateRemotePortAndInterfaces(0, Vantrell::Foundation::Vector<Vantrell::Foundation::String>());
    value = published();
    ASSERT_TRUE(value.isMember("Interfaces"));
    EXPECT_TRUE(value["Interfaces"].isArray());
    EXPECT_EQ(0u, value["Interfaces"].size());
    // Clearing the port and the interfaces leaves the status as it was.
    EXPECT_EQ("MAPPING_SUCCEEDED", state->statusAsText().str());
}

TEST(PortMappingState, RebuildsFromPublishedJson)
{
    // fromJson gets nothing but the JSON, where the "class" member names the type, so the type has
    // to be registered before the call.
    Model::ManagerStateItem::registerClass<PortMappingState>();
    PortMappingState::Ptr state(new PortMappingState);
    state->updateState(MAPPING_SUCCEEDED_DOUBLE_NAT, "double");
    Vantrell::Foundation::Vector<Vantrell::Foundation::String> list;
    list.pushBack("5.6.7.8");
    list.pushBack("11.22.33.44");
    state->updateRemotePortAndInterfaces(9000, list);

    Model::ManagerStateItem::Ptr item = Model::ManagerStateItem::fromJson(published());
    ASSERT_TRUE(item);
    // fromJson returns the base type. The cast shows that the object really is a PortMappingState
    // and gives access to its members.
    const PortMappingState* copy = dynamic_cast<const PortMappingState*>(item.get());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(MAPPING_SUCCEEDED_DOUBLE_NAT, copy->status());
    EXPECT_EQ("double", copy->description().str());
    EXPECT_EQ(9000, copy->remotePort());
    // The order counts: with a double NAT the controller puts the resolved address before the
    // gateway's.
    EXPECT_EQ((std::vector<std::string>{"5.6.7.8", "11.22.33.44"}), interfaces(*copy));
}

TEST(PortMappingState, DeserializeCases)
{
    struct Case
    {
        const char* name;
        const char* json;
        IPortMapperStatus status;
        const char* description;
        int remotePort;
        std::vector<std::string> interfaces;
        bool logsError;
    };
    // Every case starts from MAPPING_SUCCEEDED "old", port 7000, interfaces ["1.2.3.4"].
    const std::vector<Case> cases = {
        {"complete", R"({"Status":"MAPPING_FAILED","Description":"d","RemotePort":5,"Interfaces":["9.9.9.9","8.8.8.8"]})",
         MAPPING_FAILED, "d", 5, {"9.9.9.9", "8.8.8.8"}, false},
        {"without Description", R"({"Status":"MAPPING_FAILED","RemotePort":5,"Interfaces":[]})", MAPPING_SUCCEEDED,
         "old", 7000, {"1.2.3.4"}, true},
        {"null Status", R"({"Status":null,"Description":"d"})", MAPPING_SUCCEEDED, "old", 7000, {"1.2.3.4"}, true},
        {"unknown Status", R"({"Status":"NOT_A_STATUS","Description":"d","RemotePort":6,"Interfaces":["2.2.2.2"]})",
         MAPPING_SUCCEEDED, "d", 6, {"2.2.2.2"}, false},
        {"no RemotePort", R"({"Status":"SETTING_UP","Description":"d"})", SETTING_UP, "d", 0, {}, false},
        {"Interfaces a string", R"({"Status":"SETTING_UP","Description":"d","Interfaces":"1.1.1.1"})", SETTING_UP, "d",
         0, {}, false},
        {"Interfaces an object", R"({"Status":"SETTING_UP","Description":"d","Interfaces":{"a":"1.1.1.1"}})",
         SETTING_UP, "d", 0, {}, false},
        {"members of other types", R"({"Status":"SETTING_UP","Description":{},"RemotePort":"x","Interfaces":[{}, "3.3.3.3"]})",
         SETTING_UP, "", 0, {"3.3.3.3"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PortMappingState::Ptr state(new PortMappingState);
        Vantrell::Foundation::Vector<Vantrell::Foundation::String> list;
        list.pushBack("1.2.3.4");
        // The starting values differ from the defaults, so a member that was kept (7000) can be
        // told from one that was reset (0).
        state->updateState(MAPPING_SUCCEEDED, "old");
        state->updateRemotePortAndInterfaces(7000, list);
        // Both updates above publish, so the version is taken after them and just before
        // deserialize.
        const Poco::Int64 version = Model::ManagerState::instance().version();

        // Created anew for each case, so an error logged by an earlier case is not counted for
        // this one.
        PelloroTest::LogCapture log;
        state->deserialize(parse(c.json));
        EXPECT_EQ(c.status, state->status());
        EXPECT_EQ(c.description, state->description().str());
        EXPECT_EQ(c.remotePort, state->remotePort());
        EXPECT_EQ(c.interfaces, interfaces(*state));
        const std::vector<std::string> errors = log.texts("portmapper");
        // back() needs a list that is not empty, so that is tested first. Only the last text is
        // compared, and a different message there counts as not logged.
        const bool logged = !errors.empty() &&
                            errors.back() == "deserialize() failed, json structure doesn't contain all required fields";
        EXPECT_EQ(c.logsError, logged);
        EXPECT_EQ(version, Model::ManagerState::instance().version()) << "deserialize publishes nothing";
    }
}
