/*
 * Checks how TrackerServices and RemoveServerState turn registration, unregistration and removal
 * into tracker calls, by reading back what a fake tracker recorded. Without a stored PIN a
 * registration asks for one and sends the full state over TLS; with one it sends an encrypted
 * update on the plain port and falls back to the full state when refused. The Internal methods
 * return the outcome of the exchange itself, while registerServer() and the destructor queue jobs,
 * whose log lines the tests await.
 */
#include "Networking/TrackerService/RemoveServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/PocoLoggingProfilesSink.h"
#include "TrackerTestSetup.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace Vantrell::Halvern;
namespace Foundation = Vantrell::Foundation;
using namespace Networking::TrackerService;
using PelloroTest::TrackerTestSetup;

namespace {

// Keeps the recorded method calls in their recorded order and drops other requests such as
// configuration fetches. The list covers the fake's whole life, so tests compare against a size
// taken earlier or a running total.
std::vector<Json::Value> posts(const PelloroTest::FakeTracker& fake)
{
    std::vector<Json::Value> result;
    for (const Json::Value& request : fake.requests())
        if (request["method"].asString() == "POST")
            result.push_back(request);
    return result;
}

// expectAddresses() spells out these two addresses in this order, so the two functions have to
// change together.
Foundation::List<Poco::Net::SocketAddress> twoAddresses()
{
    Foundation::List<Poco::Net::SocketAddress> addresses;
    addresses.get().push_back(Poco::Net::SocketAddress("10.1.2.3", 46634));
    addresses.get().push_back(Poco::Net::SocketAddress("192.168.7.9", 46635));
    return addresses;
}

// The encrypted state as openssl decrypts it with the remote id's first 16 bytes.
std::string opensslDecrypt(const std::string& base64)
{
    // AES-128 takes a 16-byte key, which hexBytes() writes as the 32 digits that -K expects.
    // substr() shortens a longer id and would pass a shorter one on as it is.
    const std::string key = Core::InfoUtil::instance().remoteServerId().str().substr(0, 16);
    const PelloroTest::CommandResult result = PelloroTest::runCommand(
        "printf '%s\\n' " + PelloroTest::shellQuote(base64) + " | openssl enc -d -aes-128-cbc -K " + PelloroTest::hexBytes(key) +
        " -iv " + PelloroTest::trackerTestIV() + " -a -A");
    EXPECT_EQ(0, result.exitCode);
    return result.output;
}

// ASSERT_EQ needs a function returning void and leaves only this helper when it fails, so the
// caller carries on. It stands first to keep the indexes 0 and 1 below in range.
void expectAddresses(const Json::Value& state)
{
    ASSERT_EQ(2u, state["addresses"].size());
    EXPECT_EQ("{\"address\":\"10.1.2.3\",\"port\":46634,\"remote\":true}\n",
              Core::JsonWriter::compact(state["addresses"][0]));
    EXPECT_EQ("{\"address\":\"192.168.7.9\",\"port\":46635,\"remote\":true}\n",
              Core::JsonWriter::compact(state["addresses"][1]));
}

// Waits until a tracker job has logged text: the jobs run on the tracker pool, and one still
// running when the test ends would race the process's exit.
bool waitForLine(const PelloroTest::LogCapture& log, const std::string& text)
{
    return PelloroTest::waitUntil(
        [&] {
            const std::vector<std::string> texts = log.texts("core.trackerservice");
            return std::find(texts.begin(), texts.end(), text) != texts.end();
        },
        10000);
}

// Writes the preference directly instead of registering, so access.changes stays at 0 and a test
// can start out as a server that already has a PIN.
void setStoredPin(const std::string& pin)
{
    PelloroTest::setPreference("ServerPin", pin);
}

} // namespace

TEST(TrackerServices, NewServerGetsAPinAndResubmits)
{
    TrackerTestSetup setup(41);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    setup.fake.setReply("generateServerPin", 200, "application/json", "{\"serverPin\":\"73519\"}");

    // A failed resubmission stores nothing.
    setup.fake.setReply("resubmitServerState", 200, "application/json", "{\"errorCode\":12}");
    EXPECT_FALSE(TrackerServices::registerServerInternal(twoAddresses()));
    EXPECT_EQ("", Core::InfoUtil::instance().serverPin().str());
    EXPECT_EQ(0, setup.access.changes.load());

    setup.fake.setReply("resubmitServerState", 200, "application/json", "{}");
    // The refused attempt left no PIN behind, so this one starts over: one post for
    // generateServerPin and one for resubmitServerState, which makes before + 2.
    const size_t before = posts(setup.fake).size();
    EXPECT_TRUE(TrackerServices::registerServerInternal(twoAddresses()));
    const std::vector<Json::Value> requests = posts(setup.fake);
    ASSERT_EQ(before + 2, requests.size());
    EXPECT_EQ("secure", requests[before]["server"].asString());
    EXPECT_EQ("{\"name\":\"generateServerPin\",\"version\":100}\n", requests[before]["raw"].asString());
    const Json::Value& resubmit = requests[before + 1];
    EXPECT_EQ("secure", resubmit["server"].asString());
    EXPECT_EQ("resubmitServerState", resubmit["body"]["name"].asString());
    const Json::Value& state = resubmit["body"]["state"];
    expectAddresses(state);
    EXPECT_EQ("73519", state["serverPin"].asString());
    EXPECT_EQ(Core::InfoUtil::instance().publicServerId().str(), state["serverId"].asString());
    EXPECT_EQ(Core::InfoUtil::instance().remoteServerId().str(), state["remoteId"].asString());
    EXPECT_EQ(Core::InfoUtil::instance().getCertificateHash().str(), state["certificateHash"].asString());

    EXPECT_EQ("73519", Core::InfoUtil::instance().serverPin().str());
    // serverStateChanged() runs when a new PIN is stored, so the count is 0 after the refused
    // attempt and 1 here.
    EXPECT_EQ(1, setup.access.changes.load());
}

TEST(TrackerServices, PinRepliesTable)
{
    TrackerTestSetup setup(42);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    // registered is the result expected from registerServerInternal(). The empty pin row expects
    // true because the reply does have a serverPin member; a reply without one fails, as does an
    // errorCode of 4.
    struct Case
    {
        const char* name;
        const char* reply;
        TrackerErrorCode code;
        const char* description;
        bool registered;
    } cases[] = {
        {"no pin in the reply", "{}", TRACKER_MALFORMED_REPLY, "Malformed reply, server Id is missing!", false},
        {"tracker error", "{\"errorCode\":4,\"description\":\"busy\"}", 4, "busy", false},
        {"empty pin", "{\"serverPin\":\"\"}", TRACKER_OK, "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        setup.fake.setReply("generateServerPin", 200, "application/json", c.reply);
        // Starting from a non-empty value shows that generateServerPin() clears its output even
        // when it returns false, as in the first two rows.
        Foundation::String pin = "stale";
        PelloroTest::LogCapture log;
        std::unique_ptr<TrackerServices> services(new TrackerServices());
        EXPECT_EQ(c.code == TRACKER_OK, services->generateServerPin(pin));
        EXPECT_EQ("", pin.str());
        // Its unregistration, queued on destruction, sends nothing without a PIN.
        services.reset();
        EXPECT_TRUE(waitForLine(log, "Server pin is empty, unregisterServer() call makes no sense!"));

        // Taken after the job has finished, so only the registration adds posts. In the first row
        // generateServerPin() above made before 1, and the failed registration stops after asking
        // again, giving 2; the empty pin row goes from 5 to 7.
        const size_t before = posts(setup.fake).size();
        EXPECT_EQ(c.registered, TrackerServices::registerServerInternal(twoAddresses()));
        const std::vector<Json::Value> requests = posts(setup.fake);
        // An empty PIN is resubmitted as it is, and never stored.
        ASSERT_EQ(before + (c.registered ? 2 : 1), requests.size());
        EXPECT_EQ("", Core::InfoUtil::instance().serverPin().str());
        const std::vector<std::string> texts = log.texts("core.trackerservice");
        EXPECT_EQ(c.registered, std::find(texts.begin(), texts.end(),
                                          "Having empty server pin. This should not happen!") != texts.end());
    }
}

TEST(TrackerServices, StoredPinUpdatesWithEncryptedState)
{
    TrackerTestSetup setup(43);
    ASSERT_TRUE(setup.fake.ok());
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl missing";
    setup.serveConfiguration();
    setStoredPin("24680");

    // Accepted: exactly one call, on the plain port.
    size_t before = posts(setup.fake).size();
    EXPECT_TRUE(TrackerServices::registerServerInternal(twoAddresses()));
    std::vector<Json::Value> requests = posts(setup.fake);
    ASSERT_EQ(before + 1, requests.size());
    // This refers into requests, so it is valid only until requests is assigned again below.
    const Json::Value& update = requests.back();
    EXPECT_EQ("plain", update["server"].asString());
    EXPECT_EQ("updateServerState", update["body"]["name"].asString());
    EXPECT_EQ(Core::InfoUtil::instance().publicServerId().str(), update["body"]["serverId"].asString());
    const std::string decrypted = opensslDecrypt(update["body"]["encryptedState"].asString());
    const Json::Value state = PelloroTest::parseJson(decrypted);
    // Parsing and writing again must give the same bytes, which shows that the encrypted text is
    // the output of JsonWriter::compact(), its final newline included, with nothing left over from
    // padding.
    EXPECT_EQ(Core::JsonWriter::compact(state), decrypted);
    expectAddresses(state);
    EXPECT_EQ("24680", state["serverPin"].asString());

    // Refused: the full state follows over TLS, the same text as the update carried.
    setup.fake.setReply("updateServerState", 200, "application/json", "{\"errorCode\":3}");
    before = requests.size();
    EXPECT_TRUE(TrackerServices::registerServerInternal(twoAddresses()));
    requests = posts(setup.fake);
    ASSERT_EQ(before + 2, requests.size());
    EXPECT_EQ("updateServerState", requests[before]["body"]["name"].asString());
    EXPECT_EQ("resubmitServerState", requests[before + 1]["body"]["name"].asString());
    EXPECT_EQ("secure", requests[before + 1]["server"].asString());
    EXPECT_EQ(opensslDecrypt(requests[before]["body"]["encryptedState"].asString()),
              Core::JsonWriter::compact(requests[before + 1]["body"]["state"]));
    // A refused update does not cost the server its PIN: it is kept, no new one is requested, and
    // no change is reported.
    EXPECT_EQ("24680", Core::InfoUtil::instance().serverPin().str());
    EXPECT_EQ(0, setup.access.changes.load());
}

TEST(TrackerServices, RegisterAndUnregisterRunOnTheTrackerPool)
{
    TrackerTestSetup setup(44);
    ASSERT_TRUE(setup.fake.ok());
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl missing";
    // Interval 0: every refresh asks the server, so the changed file below is seen.
    setup.serveConfiguration(0);
    setStoredPin("11111");
    PelloroTest::LogCapture log;
    {
        TrackerServices services;
        EXPECT_TRUE(services.registerServer(twoAddresses()));
        // Finished before the destructor's unregistration, which would abort it.
        ASSERT_TRUE(waitForLine(log, "Server state successfully updated"));
        EXPECT_EQ(1u, posts(setup.fake).size());
        // The destructor's unregistration: an update that lists no addresses.
    }
    // The fake can record the request before the job has handled the reply, so the log line is
    // awaited as well before the test goes on.
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return posts(setup.fake).size() == 2; }, 10000));
    EXPECT_TRUE(waitForLine(log, "Server has been successfully unregistered."));
    const Json::Value state = PelloroTest::parseJson(opensslDecrypt(posts(setup.fake)[1]["body"]["encryptedState"].asString()));
    // size() is 0 for a null value too, so isArray() is needed to tell an empty list from a
    // missing member.
    EXPECT_TRUE(state["addresses"].isArray());
    EXPECT_EQ(0u, state["addresses"].size());

    // A version the tracker no longer serves queues nothing.
    Json::Value plist;
    plist["pollingInterval"] = 0;
    plist["serverAddresses"].append(setup.fake.address());
    plist["server"]["whiteList"].append("100-200");
    setup.fake.setConfiguration(plist, "Tue, 15 Dec 2026 10:00:00 GMT");
    TrackerServices services;
    // Both calls report the refusal at once instead of queueing a job, so the count can be checked
    // without waiting: still the 2 posts from the first part.
    EXPECT_FALSE(services.registerServer(twoAddresses()));
    EXPECT_FALSE(services.unregisterServer());
    EXPECT_EQ(2u, posts(setup.fake).size());
}

TEST(TrackerServices, UnregistrationWithoutPinSendsNothing)
{
    TrackerTestSetup setup(45);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    EXPECT_FALSE(TrackerServices::unregisterServerInternal());
    setStoredPin("2");
    setup.fake.setReply("updateServerState", 200, "application/json", "{\"errorCode\":8}");
    EXPECT_FALSE(TrackerServices::unregisterServerInternal());
    // The single post covers both calls: the one without a PIN sent nothing, and a refused
    // unregistration is not followed by resubmitServerState as a refused registration is.
    ASSERT_EQ(1u, posts(setup.fake).size());
    EXPECT_EQ("updateServerState", posts(setup.fake)[0]["body"]["name"].asString());
}

TEST(TrackerServices, NoLogHoldsThePinOrTheRemoteId)
{
    // Everything down to trace priority goes to a log file as well.
    PelloroTest::TempDir logs;
    std::filesystem::create_directories(logs.file("profiles"));
    std::ofstream(logs.file("profiles/everything.properties")) << "name = everything\nthreshold = 7\n";
    PathManager::instance().setCustomPath(PathManager::LogsPath, logs.file("Logs"));
    Foundation::AutoPtr<Logging::PocoLoggingProfilesSink> sink = new Logging::PocoLoggingProfilesSink();
    sink->reloadProfiles(logs.file("profiles"), false);
    Logging::CategoryManager::instance().registerSink(sink.get());

    TrackerTestSetup setup(46);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    const std::string pin = "98765432";
    setup.fake.setReply("generateServerPin", 200, "application/json", "{\"serverPin\":\"" + pin + "\"}");
    setup.fake.setReply("updateServerState", 200, "application/json", "{\"errorCode\":3}");
    PelloroTest::LogCapture log;
    EXPECT_TRUE(TrackerServices::registerServerInternal(twoAddresses()));
    EXPECT_TRUE(TrackerServices::registerServerInternal(twoAddresses())); // update, then resubmit
    setup.fake.setReply("updateServerState", 200, "application/json", "{}");
    EXPECT_TRUE(TrackerServices::unregisterServerInternal());
    // Two posts come from the first registration (generateServerPin, resubmitServerState), two
    // from the second (refused updateServerState, resubmitServerState) and one from the
    // unregistration.
    ASSERT_EQ(5u, posts(setup.fake).size());

    const std::string remoteId = Core::InfoUtil::instance().remoteServerId().str();
    const std::vector<std::string> texts = log.texts();
    EXPECT_FALSE(texts.empty());
    bool sawRequest = false;
    for (const std::string& text : texts)
    {
        EXPECT_EQ(std::string::npos, text.find(pin)) << text;
        EXPECT_EQ(std::string::npos, text.find(remoteId)) << text;
        // rfind() with position 0 matches only at the start of the text. Without this flag the
        // checks would also pass if requests were not logged at all.
        sawRequest = sawRequest || text.rfind("Sending request:\n", 0) == 0;
    }
    EXPECT_TRUE(sawRequest);

    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.file("Logs")))
    {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // grep -c prints the number of matching lines and exits with 1 when there are none, so the
        // output is compared and not the exit code. Each -e marks what follows as a pattern even
        // if it starts with a dash.
        const PelloroTest::CommandResult grep = PelloroTest::runCommand(
            "grep -c -e " + PelloroTest::shellQuote(pin) + " -e " + PelloroTest::shellQuote(remoteId) + " " +
            PelloroTest::shellQuote(entry.path().string()));
        EXPECT_EQ("0\n", grep.output) << entry.path();
    }
    EXPECT_GT(files, 0u);
}

TEST(TrackerServices, RemoveServerStateProvesTheServerId)
{
    TrackerTestSetup setup(47);
    ASSERT_TRUE(setup.fake.ok());
    if (!PelloroTest::haveTool("openssl"))
        GTEST_SKIP() << "openssl missing";
    setup.serveConfiguration();
    const Foundation::String remoteId = Core::InfoUtil::instance().remoteServerId();
    RemoveServerState remove;
    EXPECT_EQ(TRACKER_OK, remove("server-7", remoteId).code);
    const std::vector<Json::Value> requests = posts(setup.fake);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("secure", requests[0]["server"].asString());
    EXPECT_EQ("removeServerState", requests[0]["body"]["name"].asString());
    EXPECT_EQ("server-7", requests[0]["body"]["serverId"].asString());
    // verificationHash decrypts back to the server id under the key taken from the remote id, so
    // it is reversible ciphertext and not a digest, and the id passed to remove has to be the one
    // opensslDecrypt() uses.
    EXPECT_EQ("server-7", opensslDecrypt(requests[0]["body"]["verificationHash"].asString()));
}
