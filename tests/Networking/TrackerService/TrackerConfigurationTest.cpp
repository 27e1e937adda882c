/*
 * Tests how the tracker configuration, a property list with server addresses, version lists and a
 * polling interval, is parsed, stored and refreshed. The first tests feed texts straight into a
 * local retriever; the later ones use the shared instance or InfoUtil against a fake HTTP server
 * and judge the refresh by the order of HEAD and GET requests it saw. HEAD asks whether the file
 * changed and GET fetches it. The last test runs its own executable again to show that the stored
 * configuration is picked up by a new process.
 */
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/Preferences.h"
#include "TrackerTestSetup.h"
#include "support/Command.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace Vantrell::Halvern;
namespace Foundation = Vantrell::Foundation;
using Networking::TrackerService::TrackerConfigurationRetriever;
using PelloroTest::LogCapture;
using PelloroTest::TrackerTestSetup;

namespace {

// The expected log messages below spell this number with six decimals, 202.020960, so both must
// change together.
const double OUR_VERSION = 202.02096;

// The property list of a JSON object, written by Python's plistlib.
std::string plistText(const Json::Value& object)
{
    // The JSON travels as one quoted shell argument and Python turns it into the property list. A
    // property list has no null, so callers leave a key out instead of setting it to null.
    const std::string json = Json::FastWriter().write(object);
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("/usr/bin/python3 -c 'import json, plistlib, sys; "
                                "sys.stdout.write(plistlib.dumps(json.loads(sys.argv[1])).decode())' " +
                                PelloroTest::shellQuote(json));
    // EXPECT and not ASSERT, which would need a function returning void.
    EXPECT_EQ(0, result.exitCode);
    return result.output;
}

Json::Value stringArray(std::initializer_list<const char*> values)
{
    Json::Value array(Json::arrayValue);
    for (const char* value : values)
        array.append(value);
    return array;
}

// Looks for a whole message, not a part of one; other messages in the capture do not matter.
bool logged(const LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("core.trackerservice.retriever");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Requests of one kind the fake has seen, as "HEAD" and "GET" in order.
std::vector<std::string> configRequests(const PelloroTest::FakeTracker& fake)
{
    std::vector<std::string> methods;
    for (const Json::Value& request : fake.requests())
        if (request["server"].asString() == "config")
            methods.push_back(request["method"].asString());
    return methods;
}

// For the tests that work on texts alone and build no TrackerTestSetup.
void initializeNetworkWithoutServer()
{
    Network::NetworkSettingsInitializer::instance().initialize(false);
}

} // namespace

TEST(TrackerConfiguration, VersionRanges)
{
    // Bounds are compared as exact numbers: "-202" ends at 202.0, so 202.02096 is outside, while
    // "-202.02096" includes its own bound. A range without a dash must equal the version. Text
    // that is no number acts as 0, so "abc" accepts 0.0 but not 2e-7, and a lone "-" is not an
    // open range, as it rejects our version.
    struct Case
    {
        const char* range;
        double version;
        bool accepted;
    } cases[] = {
        {"202-203", OUR_VERSION, true},   {"-202", OUR_VERSION, false},     {"203-", OUR_VERSION, false},
        {"202.02096", OUR_VERSION, true}, {"202.02097", OUR_VERSION, false}, {"200-", OUR_VERSION, true},
        {"-202.02096", OUR_VERSION, true}, {"abc", OUR_VERSION, false},     {"abc", 0.0, true},
        {"abc", 2e-7, false},             {"", 0.0, true},                  {"-", OUR_VERSION, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.accepted, TrackerConfigurationRetriever::isVersionAccepted(c.version, c.range))
            << c.range << " " << c.version;
}

TEST(TrackerConfiguration, ParsedConfigurationTable)
{
    initializeNetworkWithoutServer();
    const std::string notInWhiteList = "Our server version (202.020960) is not in the (non empty) whitelist. Tracker "
                                       "service will NOT be activated!";
    const std::string blackListed =
        "Our server version (202.020960) is in the blacklist. Tracker service will NOT be activated!";
    const std::string whiteListed =
        "Our server version (202.020960) is in the whitelist. Tracker service will be activated.";
    const std::string activated = "Tracker service is activated.";

    // The blacklist is decisive even if the whitelist matches: "200-" and "202-203" both contain
    // 202.02096, and the service is refused. A whitelist that is not empty must contain the
    // version; if it is empty or absent, only the blacklist can refuse.
    struct Case
    {
        const char* name;
        Json::Value white; // null: no "server" dictionary at all
        Json::Value black;
        bool allowed;
        std::string message;
    } cases[] = {
        {"whitelist outside", stringArray({"100-200"}), stringArray({}), false, notInWhiteList},
        {"blacklist wins", stringArray({"200-"}), stringArray({"202-203"}), false, blackListed},
        {"whitelisted", stringArray({"100-200", "202-"}), stringArray({"-100"}), true, whiteListed},
        {"empty lists", stringArray({}), stringArray({}), true, activated},
        {"no lists", Json::Value(), Json::Value(), true, activated},
        {"blacklist only", stringArray({}), stringArray({"202.02096"}), false, blackListed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json::Value plist;
        plist["serverAddresses"] = stringArray({"tracker.example"});
        // The "server" dictionary is written only for cases that have lists, so "no lists" differs
        // from "empty lists" in the file itself.
        if (!c.white.isNull())
        {
            plist["server"]["whiteList"] = c.white;
            plist["server"]["blackList"] = c.black;
        }
        TrackerConfigurationRetriever retriever;
        ASSERT_TRUE(retriever.parseConfiguration(plistText(plist)));
        // Capturing starts after the parse, so the message must come from
        // isTrackerServiceAllowed().
        LogCapture log;
        EXPECT_EQ(c.allowed, retriever.isTrackerServiceAllowed());
        EXPECT_TRUE(logged(log, c.message));
    }

    // Polling interval: missing, 0, and a value; addresses in file order; none at all.
    struct Interval
    {
        const char* name;
        Json::Value interval;
        int hours;
        // Only a missing interval falls back to 24 hours and is logged; 0 is a value of its own
        // and is kept.
        bool defaultLogged;
    } intervals[] = {
        {"missing", Json::Value(), 24, true},
        {"zero", 0, 0, false},
        {"six", 6, 6, false},
    };
    for (const Interval& c : intervals)
    {
        SCOPED_TRACE(c.name);
        Json::Value plist;
        plist["serverAddresses"] = stringArray({"first.example", "second.example"});
        if (!c.interval.isNull())
            plist["pollingInterval"] = c.interval;
        TrackerConfigurationRetriever retriever;
        // Created before the parse, because the message about the default interval can be logged
        // there.
        LogCapture log;
        ASSERT_TRUE(retriever.parseConfiguration(plistText(plist)));
        Foundation::String text, modified, checked;
        // -1 is none of the expected values, so an interval that was never filled in would show.
        int hours = -1;
        retriever.getConfiguration(text, modified, checked, hours);
        EXPECT_EQ(c.hours, hours);
        EXPECT_EQ(c.defaultLogged,
                  logged(log, "Polling interval parsing failed, we will used the default value: 24 hours"));
        const Foundation::List<Foundation::String> addresses = retriever.getAddresses();
        ASSERT_EQ(2u, addresses.get().size());
        EXPECT_EQ("first.example", addresses.get().front());
        EXPECT_EQ("second.example", addresses.get().back());
    }

    // A valid interval does not save a file without addresses: the parse fails and the retriever
    // stays invalid.
    TrackerConfigurationRetriever retriever;
    Json::Value empty(Json::objectValue);
    empty["pollingInterval"] = 3;
    LogCapture log;
    EXPECT_FALSE(retriever.parseConfiguration(plistText(empty)));
    EXPECT_TRUE(logged(log, "Unable to locate server addresses in the plist."));
    EXPECT_FALSE(retriever.isConfigurationValid());
}

TEST(TrackerConfiguration, SetConfigurationRestoresStateAndDefaultsTheInterval)
{
    initializeNetworkWithoutServer();
    Json::Value withInterval;
    withInterval["serverAddresses"] = stringArray({"tracker.example"});
    withInterval["pollingInterval"] = 5;
    Json::Value withoutInterval;
    withoutInterval["serverAddresses"] = stringArray({"tracker.example"});

    // storedHours is the interval kept next to the text. Here it is 0 in both cases: without an
    // interval in the text it reads as 24, and with one the text's 5 is used.
    struct Case
    {
        const char* name;
        std::string text;
        int storedHours;
        int hours;
    } cases[] = {
        {"interval 0 reads as 24", plistText(withoutInterval), 0, 24},
        {"the file's interval replaces it", plistText(withInterval), 0, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TrackerConfigurationRetriever retriever;
        // Dates go in and come out in the same form, so the values read back from one retriever
        // can be given to setConfiguration() again.
        EXPECT_TRUE(retriever.setConfiguration(c.text, "3 Feb 2026 04:05:06", "14 Dec 2026 09:00:00", c.storedHours));
        Foundation::String text, modified, checked;
        int hours = -1;
        EXPECT_TRUE(retriever.getConfiguration(text, modified, checked, hours));
        EXPECT_EQ(c.text, text.str());
        EXPECT_EQ("3 Feb 2026 04:05:06", modified.str());
        EXPECT_EQ("14 Dec 2026 09:00:00", checked.str());
        EXPECT_EQ(c.hours, hours);
    }

    // A date that does not read sets last modified back to the epoch.
    TrackerConfigurationRetriever retriever;
    // The unreadable date does not make the call fail; only last modified is lost, and the epoch
    // makes any real file on the server look newer.
    EXPECT_TRUE(retriever.setConfiguration(plistText(withInterval), "yesterday", "14 Dec 2026 09:00:00", 5));
    Foundation::String text, modified, checked;
    int hours = 0;
    retriever.getConfiguration(text, modified, checked, hours);
    EXPECT_EQ("1 Jan 1970 00:00:00", modified.str());
}

// One sequence on the shared retriever: each step depends on the dates and the interval left by
// the one before, and the request list grows from 2 to 6 entries.
TEST(TrackerConfiguration, RefreshesAgainstTheServerByLastModified)
{
    TrackerTestSetup setup(21);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    TrackerConfigurationRetriever& retriever = TrackerConfigurationRetriever::instance();

    // First refresh: HEAD, then GET of the file.
    EXPECT_TRUE(retriever.downloadConfiguration());
    EXPECT_EQ((std::vector<std::string>{"HEAD", "GET"}), configRequests(setup.fake));
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(1u, retriever.getAddresses().get().size());
    EXPECT_EQ(setup.fake.address(), retriever.getAddresses().get().front().str());

    // The second refresh asks once more (the force-check flag), with HEAD only; a third
    // within the interval asks nothing.
    EXPECT_TRUE(retriever.downloadConfiguration());
    // True although nothing was fetched: a successful check that finds the file unchanged counts
    // as success.
    EXPECT_EQ((std::vector<std::string>{"HEAD", "GET", "HEAD"}), configRequests(setup.fake));
    LogCapture log;
    // False here means that no check was due, not that something failed; the log line tests for
    // this reason. The request count stays at 3.
    EXPECT_FALSE(retriever.downloadConfiguration());
    EXPECT_EQ(3u, configRequests(setup.fake).size());
    bool notRequired = false;
    for (const std::string& line : log.texts("core.trackerservice.retriever"))
        notRequired = notRequired || line.rfind("Download of server list is not required", 0) == 0;
    EXPECT_TRUE(notRequired);
    Foundation::String text, modified, checked;
    int hours = 0;
    retriever.getConfiguration(text, modified, checked, hours);
    EXPECT_EQ("14 Dec 2026 10:00:00", modified.str());

    // Once the interval has run out (a last check long ago), a newer file is fetched again;
    // its interval 0 makes every refresh ask.
    Json::Value plist;
    plist["pollingInterval"] = 0;
    plist["serverAddresses"] = stringArray({"other.example"});
    setup.fake.setConfiguration(plist, "Tue, 15 Dec 2026 10:00:00 GMT");
    // Puts back the text, date and interval just read and changes only the last check, so the
    // interval has run out while the known file date is still 14 December.
    retriever.setConfiguration(text, modified, "1 Jan 2020 00:00:00", hours);
    EXPECT_TRUE(retriever.downloadConfiguration());
    // The new file is dated 15 December, later than the stored date, so this HEAD is followed by a
    // GET: 3 requests become 5.
    EXPECT_EQ((std::vector<std::string>{"HEAD", "GET", "HEAD", "HEAD", "GET"}), configRequests(setup.fake));
    EXPECT_EQ("other.example", retriever.getAddresses().get().front().str());
    // Runs at once after the previous refresh and still asks, because the file just fetched has
    // interval 0.
    EXPECT_TRUE(retriever.downloadConfiguration());
    EXPECT_EQ(6u, configRequests(setup.fake).size()) << "unchanged file: HEAD only";
}

TEST(TrackerConfiguration, FailuresLeaveTheConfigurationAsItWas)
{
    TrackerTestSetup setup(22);
    ASSERT_TRUE(setup.fake.ok());
    TrackerConfigurationRetriever& retriever = TrackerConfigurationRetriever::instance();

    // No file on the server (no Last-Modified): the check fails.
    LogCapture log;
    // The set-up is used without serveConfiguration(), so the fake has no file to describe.
    EXPECT_FALSE(retriever.downloadConfiguration());
    EXPECT_FALSE(retriever.isConfigurationValid());
    const std::vector<std::string> texts = log.texts("core.trackerservice.retriever");
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "isRemoteServerListModified() failed"));

    // A file without servers is a failed parse.
    Json::Value plist;
    plist["pollingInterval"] = 1;
    // This file has a date, so the check can succeed; the refresh then fails on the missing
    // addresses.
    setup.fake.setConfiguration(plist, "Mon, 14 Dec 2026 10:00:00 GMT");
    EXPECT_FALSE(retriever.downloadConfiguration());
    EXPECT_FALSE(retriever.isConfigurationValid());

    // Without a configuration host nothing is asked.
    PelloroTest::setPreference("TrackerConfigurationHost", "");
    // Requests of the two earlier failures are already in the list, so the comparison is with the
    // count at this point.
    const size_t before = setup.fake.requests().size();
    EXPECT_FALSE(retriever.downloadConfiguration());
    EXPECT_EQ(before, setup.fake.requests().size());
}

namespace {

// The restarted process of StoredConfigurationSurvivesARestart: the same test run again with
// TRACKER_TEST_CONFIG_HOST set, in the same home.
void restartedProcessStep(const char* host)
{
    Network::NetworkSettingsInitializer::instance().initialize(false);
    // The host is that of the fake in the parent process, which sees and counts what this process
    // asks.
    PelloroTest::setPreference("TrackerConfigurationHost", host);
    PelloroTest::CountingRemoteAccess access;
    Core::InfoUtil::instance().setRemoteAccess(&access);
    // This question makes InfoUtil load the stored configuration and check it with the server; the
    // addresses are read after it.
    EXPECT_TRUE(Core::InfoUtil::instance().isTrackerServiceAllowed());
    const Foundation::Vector<Foundation::String> addresses(Core::InfoUtil::instance().trackerServerAddresses());
    ASSERT_EQ(1u, addresses.get().size());
    // Standard output is the way back to the parent, which searches it for "address " and its
    // fake's address.
    std::printf("address %s\n", addresses.get().front().c_str());
    Core::InfoUtil::instance().setRemoteAccess(nullptr);
}

} // namespace

TEST(TrackerConfiguration, StoredConfigurationSurvivesARestart)
{
    // The variable decides the role. It must be looked at before TrackerTestSetup is built, since
    // the child has to use the parent's fake and stored preferences, not a set-up of its own.
    if (const char* host = std::getenv("TRACKER_TEST_CONFIG_HOST"))
    {
        restartedProcessStep(host);
        return;
    }
    TrackerTestSetup setup(23);
    ASSERT_TRUE(setup.fake.ok());
    setup.serveConfiguration();
    Core::InfoUtil& info = Core::InfoUtil::instance();

    // No explicit download is needed: the first question about the tracker service triggers HEAD
    // and GET.
    EXPECT_TRUE(info.isTrackerServiceAllowed());
    EXPECT_EQ((std::vector<std::string>{"HEAD", "GET"}), configRequests(setup.fake));

    // What landed in Application.prefs, read back from the file.
    const std::string path =
        PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Application.prefs", false).str();
    // A separate Preferences object on the same path reads what is in the file, not what InfoUtil
    // holds in memory.
    Core::Preferences stored(path);
    Foundation::AutoPtr<Core::Preferences::DictionaryItem> root = stored.rootDictionary();
    const auto text = [&](const char* key) {
        // A missing key gives the empty default, so it fails the checks below instead of stopping
        // the test.
        return root->getValue(key, Model::Value(Foundation::String())).string().str();
    };
    EXPECT_NE(std::string::npos, text("trackerConfiguration").find(setup.fake.address()));
    EXPECT_EQ("14 Dec 2026 10:00:00", text("trackerConfigurationTimestamp"));
    EXPECT_FALSE(text("trackerConfigurationPollingTimestamp").empty());

    // A new process restores it and only asks whether it changed.
    char executable[4096] = {0};
    // readlink() writes no terminating zero; the zeroed buffer and the size less one supply it.
    ASSERT_GT(readlink("/proc/self/exe", executable, sizeof(executable) - 1), 0);
    // The variable is set for this one command only, and the filter limits the child to this test.
    const PelloroTest::CommandResult child = PelloroTest::runCommand(
        "TRACKER_TEST_CONFIG_HOST=" + PelloroTest::shellQuote(setup.fake.configHost()) + " " +
        PelloroTest::shellQuote(executable) +
        " --gtest_filter=TrackerConfiguration.StoredConfigurationSurvivesARestart");
    EXPECT_EQ(0, child.exitCode) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("address " + setup.fake.address())) << child.output;
    // The child added a single HEAD and no GET, so the address it printed came from the stored
    // text.
    EXPECT_EQ((std::vector<std::string>{"HEAD", "GET", "HEAD"}), configRequests(setup.fake));
}
