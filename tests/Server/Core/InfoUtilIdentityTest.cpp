/*
 * Runs the InfoUtil singleton against a real Application.prefs on disk and checks its preferences,
 * identifiers, remote-access calls and certificate. Most tests use a fixture that empties the
 * preference tree and deletes the file before and after, then compare what the getters return with
 * what Python, stat, sha1sum and openssl read from the file system. The singleton is shared by the
 * whole process, so whatever a test attaches to it has to be taken back before the next one. Two
 * tests instead run this program as a tool in a fresh process with its own HOME, because they need
 * a true first start or leave a state that lasts for the run.
 */
#include "IdentityTestSupport.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/Preferences.h"
#include "Server/Core/PrivateFile.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <sys/stat.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Core::Preferences;
using Vantrell::Halvern::Model::Value;
using namespace PelloroTest;

namespace {

// The 4 that opens the third group is the version, and the 8, 9, a or b that opens the fourth is
// the variant. Upper-case digits do not match.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// 40 lower-case digits of four bits each make the 160 bits of a SHA-1, in the form sha1sum prints.
const std::regex SHA1_HEX("[0-9a-f]{40}");

// Joined without a separator, so identityDataFolder() has to end in a slash.
std::string prefsPath()
{
    return identityDataFolder() + "Application.prefs";
}

// True for folders as well as files; any failure of stat, not just a missing path, reads as
// absent.
bool exists(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The value of key in the preference file as Python's json module reads it ("" when absent).
std::string fileValue(const std::string& key)
{
    // The file holds the members of a JSON object without the outer braces, so the script adds
    // them before parsing. Text is printed bare and other kinds as JSON: a stored true gives
    // "true", and the number 5000 looks the same as the text "5000".
    const std::string script = "import json,sys\n"
                               "d = json.loads('{' + open(sys.argv[1]).read() + '}')\n"
                               "v = d.get(sys.argv[2], '')\n"
                               "print(json.dumps(v) if not isinstance(v, str) else v, end='')\n";
    return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(prefsPath()) + " " + shellQuote(key))
        .output;
}

std::string sha1Of(const std::string& text)
{
    // printf %s adds no newline, which would otherwise go into the hash.
    const std::string out = runCommand("printf %s " + shellQuote(text) + " | sha1sum").output;
    // sha1sum prints the file name after the digest, so the line is cut to the 40 digits.
    return out.substr(0, 40);
}

// A hand edit of the file that the next read of the tree will see.
void writePrefs(const std::string& text)
{
    // std::ofstream does not create folders, and on a first run the one for the preferences may
    // not exist yet.
    Vantrell::Halvern::Core::PrivateFile::createFolder(prefsPath());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the reread below.
    std::ofstream(prefsPath()) << text;
    // Emptied so that no value held in memory from before the edit can outlive it.
    InfoUtil::instance().preferencesDictionary()->items().get().clear();
    bool present = false;
    InfoUtil::instance().getAndClearX264SettingsOverride(present); // rereads the file
}

// Resets on both sides of a test: before, to start from a first run, and after, so that nothing
// leaks through the singleton into tests that do not use this fixture.
class ApplicationPreferences : public ::testing::Test
{
protected:
    void SetUp() override { resetApplicationPreferences(); }
    void TearDown() override { resetApplicationPreferences(); }

    InfoUtil& info = InfoUtil::instance();
};

} // namespace

// Neither half may create the file: the getters fall back to defaults without storing them, and
// the setters compare the new value with that default before saving.
TEST_F(ApplicationPreferences, FirstRunReadsDefaultsWithoutWritingAFile)
{
    EXPECT_TRUE(info.isExternalAccessAllowed());
    EXPECT_TRUE(info.isPortMappingEnabled());
    EXPECT_FALSE(info.useCustomInitialPort());
    EXPECT_FALSE(info.disableMissingCodecReport());
    EXPECT_EQ(info.getCustomInitialPort(), 45633);
    // Both ports come out as 45633 here because the default is the same;
    // CustomInitialPortCountsOnlyWhenEnabled tells them apart.
    EXPECT_EQ(info.getInitialPort(), 45633);
    EXPECT_EQ(info.serverPin(), "");
    EXPECT_EQ(info.getPrivateKeyPassword(), "PlivotGrundSekta");
    // Setting what the default already says saves nothing.
    info.enableExternalAccess(true);
    info.enablePortMapping(true);
    info.setUseCustomInitialPort(false);
    info.setCustomInitialPort(45633);
    info.setServerPin("");
    EXPECT_FALSE(exists(prefsPath()));
}

TEST_F(ApplicationPreferences, SettersThatChangeAValueSaveAPrivateFileAtOnce)
{
    struct Case
    {
        const char* key;
        std::function<void()> set;
        // The text as fileValue() prints it, so the port and the pin look alike although one is
        // set as a number and the other as a string.
        const char* stored;
    };
    // DisableMissingCodecReport is set to false, which its getter already answers on a first run,
    // and the key is still expected in the file. This setter therefore saves even then, unlike
    // those in the first-run test.
    const std::vector<Case> cases = {
        {"ExternalAccess", [&] { info.enableExternalAccess(false); }, "false"},
        {"PortMapping", [&] { info.enablePortMapping(false); }, "false"},
        {"UseCustomInitialPort", [&] { info.setUseCustomInitialPort(true); }, "true"},
        {"InitialPort", [&] { info.setCustomInitialPort(5000); }, "5000"},
        {"DisableMissingCodecReport", [&] { info.setDisableMissingCodecReport(false); }, "false"},
        {"ServerPin", [&] { info.setServerPin("1234"); }, "1234"},
    };
    for (const Case& c : cases)
    {
        // With the file gone before each case, whatever is found afterwards was written by this
        // one setter.
        resetApplicationPreferences();
        c.set();
        EXPECT_EQ(fileValue(c.key), c.stored) << c.key;
        EXPECT_EQ(statMode(prefsPath()), "600") << c.key;
    }
}

TEST_F(ApplicationPreferences, AFileLeftReadableByOthersIsMadePrivateAtTheNextSave)
{
    // The mode of a file written here depends on the umask; the chmod that follows fixes it at
    // 644, so the 600 seen later can come from nothing but the save.
    writePrefs("\"ServerPin\" : \"1\"\n");
    ::chmod(prefsPath().c_str(), 0644);
    info.setServerPin("2");
    EXPECT_EQ(statMode(prefsPath()), "600");
    EXPECT_EQ(fileValue("ServerPin"), "2");
}

TEST_F(ApplicationPreferences, CustomInitialPortCountsOnlyWhenEnabled)
{
    // With the switch off, the stored 5000 is still reported as the custom port while the port in
    // use stays 45633. Turning the switch on makes 5000 count without setting it again.
    writePrefs("\"UseCustomInitialPort\" : false,\n\"InitialPort\" : 5000\n");
    EXPECT_EQ(info.getCustomInitialPort(), 5000);
    EXPECT_EQ(info.getInitialPort(), 45633);
    info.setUseCustomInitialPort(true);
    EXPECT_EQ(info.getInitialPort(), 5000);
    EXPECT_EQ(fileValue("UseCustomInitialPort"), "true");
}

TEST_F(ApplicationPreferences, ValuesOfAnotherKindReadAsThatKindsEmptyValue)
{
    // A default stands in for an absent key, not for a present one of the wrong kind. So the
    // number 1 does not count as true and turns external access off, a number read as text gives
    // "", and text read as a port gives 0.
    writePrefs("\"ExternalAccess\" : 1,\n\"PortMapping\" : \"yes\",\n\"ServerPin\" : 5,\n\"InitialPort\" : \"x\"\n");
    EXPECT_FALSE(info.isExternalAccessAllowed()); // not the default true
    EXPECT_FALSE(info.isPortMappingEnabled());
    EXPECT_EQ(info.serverPin(), "");
    EXPECT_EQ(info.getCustomInitialPort(), 0);
}

TEST_F(ApplicationPreferences, OneShotOverridesAreTakenOnceAndLeftOnDiskUntilTheNextSave)
{
    writePrefs("\"DisableCellularStream\" : true\n");
    bool present = false;
    EXPECT_TRUE(info.getAndClearDisableCellularStream(present));
    EXPECT_TRUE(present);
    // The first call took the value out of the tree in memory but did not rewrite the file, which
    // is why the key is still found on disk below.
    EXPECT_FALSE(info.getAndClearDisableCellularStream(present));
    EXPECT_FALSE(present);
    EXPECT_EQ(fileValue("DisableCellularStream"), "true");

    // A hand edit made after start-up is seen: the file is read again.
    std::ofstream(prefsPath()) << "\"x264SettingsOverride\" : \"preset=fast\"\n";
    // Unlike the getter above, this one reads the file on each call, so taking the value does not
    // stop it from coming back while the file still holds it.
    EXPECT_EQ(info.getAndClearX264SettingsOverride(present), "preset=fast");
    EXPECT_TRUE(present);
    EXPECT_EQ(info.getAndClearX264SettingsOverride(present), "preset=fast") << "still in the file, read again";
    EXPECT_TRUE(present);
    // A save writes the tree, from which the override has been taken. The key thus drops out of
    // the file, and the next reread finds nothing.
    info.setServerPin("9");
    EXPECT_EQ(fileValue("x264SettingsOverride"), "");
    EXPECT_EQ(info.getAndClearX264SettingsOverride(present), "");
    EXPECT_FALSE(present);
}

// --- Identifiers and salt

TEST_F(ApplicationPreferences, PrivateServerIdIsARandomUuidMadeOnceAndSaved)
{
    const std::string id = info.privateServerId().str();
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    EXPECT_EQ(fileValue("ServerId"), id);
    EXPECT_EQ(statMode(prefsPath()), "600");
    EXPECT_EQ(info.privateServerId(), id);

    const std::string publicId = info.publicServerId().str();
    // Both derived ids are the SHA-1 of the private id with a suffix, "-public" or "-private".
    // They stay the same as long as ServerId does, and a change to either suffix would give every
    // installation a new id.
    EXPECT_EQ(publicId, sha1Of(id + "-public"));
    EXPECT_EQ(info.remoteServerId().str(), sha1Of(id + "-private"));

    // Another installation gets another id.
    resetApplicationPreferences();
    EXPECT_NE(info.privateServerId(), id);
    EXPECT_NE(info.publicServerId(), publicId);
}

TEST_F(ApplicationPreferences, EmptyServerIdIsReplacedButAnEmptySaltStays)
{
    // The two keys treat empty text differently: an empty ServerId counts as absent and is
    // replaced by a new UUID, while an empty salt counts as a value and is returned as it is.
    writePrefs("\"ServerId\" : \"\",\n\"ServerPasswordSalt\" : \"\"\n");
    EXPECT_TRUE(std::regex_match(info.privateServerId().str(), UUID_V4));
    EXPECT_EQ(info.serverPasswordSalt(), "");
}

TEST_F(ApplicationPreferences, SaltIsMadeWhenAbsentAndRegeneratedOnRequest)
{
    const String salt = info.serverPasswordSalt();
    EXPECT_TRUE(std::regex_match(salt.str(), UUID_V4)) << salt.str();
    EXPECT_EQ(info.serverPasswordSalt(), salt);
    EXPECT_EQ(fileValue("ServerPasswordSalt"), salt.str());
    info.regenerateServerPasswordSalt();
    // fileValue() gives "" for an absent key and for empty text alike. As an empty salt would
    // stay, the new one made by the next call shows that the key itself was removed.
    EXPECT_EQ(fileValue("ServerPasswordSalt"), "");
    const String next = info.serverPasswordSalt();
    EXPECT_NE(next, salt);
    EXPECT_EQ(fileValue("ServerPasswordSalt"), next.str());
}

TEST_F(ApplicationPreferences, RegeneratedRemoteIdReplacesTheDerivedOne)
{
    const String derived = info.remoteServerId();
    // Stores an id of its own under RegeneratedRemoteServerId, which from then on wins over the
    // one derived from the private id.
    info.regenerateRemoteServerId();
    const String regenerated = info.remoteServerId();
    EXPECT_TRUE(std::regex_match(regenerated.str(), SHA1_HEX));
    EXPECT_NE(regenerated, derived);
    EXPECT_EQ(fileValue("RegeneratedRemoteServerId"), regenerated.str());
}

TEST(InfoUtilIdentity, RandomUuidsAreVersionFourAndDistinct)
{
    // A repeated id would collapse into one entry and leave fewer than 1000. With 122 random bits
    // in each, a chance repeat is not a practical concern.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
    {
        const std::string id = Vantrell::Halvern::Core::randomUUID().str();
        ASSERT_TRUE(std::regex_match(id, UUID_V4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(InfoUtilIdentity, OnAnEmptyHomeTheServerIdIsWrittenToAPrivateFile)
{
    TempDir home;
    // With the XDG variables unset, the data folder follows from HOME, here an empty folder;
    // settings of the user who runs the tests could otherwise lead the tool elsewhere. A new
    // process is needed because this one already has its folder and its singleton.
    const CommandResult result =
        runCommand("env -u XDG_DATA_HOME -u XDG_STATE_HOME HOME=" + shellQuote(home.path()) + " " +
                   shellQuote(identityToolPath()) + " --tool server-id");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::smatch match;
    // The dot does not match a line break, so each group ends with its own line.
    ASSERT_TRUE(std::regex_search(result.output, match, std::regex("id=(.*)\nport=(.*)\nprefs=(.*)\n")))
        << result.output;
    const std::string id = match[1];
    const std::string prefs = match[3];
    // 32 hex digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(match[2], "45633");
    // Searching backwards from position 0 tests for a prefix. The added slash keeps out a sibling
    // folder whose name merely begins the same way.
    EXPECT_EQ(prefs.rfind(home.path() + "/", 0), 0u) << prefs;
    EXPECT_EQ(statMode(prefs), "600");
    // Compared as raw text, so the spaces around the colon are part of what is checked.
    EXPECT_NE(readTextFile(prefs).find("\"ServerId\" : \"" + id + "\""), std::string::npos) << readTextFile(prefs);
    // The folders made for it on the way are private too.
    EXPECT_EQ(statMode(home.path() + "/.local"), "700");
    EXPECT_EQ(statMode(prefs.substr(0, prefs.rfind('/'))), "700");
}

// --- Remote-access services

namespace {

// Offers a fixed configuration and notes what InfoUtil hands over. The fields have no lock, so a
// test reads them after the call that changes them has returned.
class FakeRemoteAccess : public InfoUtil::RemoteAccess
{
public:
    bool setConfiguration(const String& configuration, const String& timestamp, const String& pollingTimestamp,
                          int& pollingIntervalHours) override
    {
        // Joined into one text, so a single comparison covers all four arguments and their order.
        given = configuration.str() + "|" + timestamp.str() + "|" + pollingTimestamp.str() + "|" +
                std::to_string(pollingIntervalHours);
        return true;
    }
    bool downloadConfiguration() override { return downloads; }
    bool getConfiguration(String& configuration, String& timestamp, String& pollingTimestamp,
                          int& pollingIntervalHours) override
    {
        configuration = "<plist/>";
        // The leading space belongs to the value and has to survive storing and handing over
        // unchanged.
        timestamp = " 1 Jan 2024 10:00:00";
        pollingTimestamp = " 2 Jan 2024 10:00:00";
        pollingIntervalHours = 12;
        return true;
    }
    Vantrell::Foundation::Pick<Vector<String>> getAddresses() override
    {
        return Vector<String>{"tracker.example:443"};
    }
    bool isTrackerServiceAllowed() override { return true; }
    void serverStateChanged() override { ++stateChanges; }

    // While false, InfoUtil must neither store a configuration nor hand one over.
    bool downloads = true;
    std::string given;
    int stateChanges = 0;
};

// Detaches the fake when a test ends, however it ends.
struct RemoteAccessScope
{
    // InfoUtil is given a plain pointer, so declare the scope after the fake: locals are destroyed
    // in reverse order, and the pointer is taken back while the fake still exists.
    explicit RemoteAccessScope(FakeRemoteAccess& remote) { InfoUtil::instance().setRemoteAccess(&remote); }
    ~RemoteAccessScope() { InfoUtil::instance().setRemoteAccess(nullptr); }
};

} // namespace

TEST_F(ApplicationPreferences, TrackerConfigurationIsHandedOverAndStoredAfterADownload)
{
    EXPECT_FALSE(info.isTrackerServiceAllowed()) << "no remote-access services yet";
    EXPECT_TRUE(Vector<String>(info.trackerServerAddresses()).empty());

    FakeRemoteAccess remote;
    RemoteAccessScope scope(remote);
    remote.downloads = false;
    info.updateTrackerConfiguration();
    EXPECT_EQ(remote.given, "") << "nothing stored, nothing handed over";
    EXPECT_FALSE(exists(prefsPath()));

    remote.downloads = true;
    // This query brings the download about: updateTrackerConfiguration() is not called again after
    // the switch, yet the values are in the file right afterwards.
    EXPECT_TRUE(info.isTrackerServiceAllowed());
    EXPECT_EQ(fileValue("trackerConfiguration"), "<plist/>");
    EXPECT_EQ(fileValue("trackerConfigurationTimestamp"), " 1 Jan 2024 10:00:00");
    EXPECT_EQ(fileValue("trackerConfigurationPollingTimestamp"), " 2 Jan 2024 10:00:00");
    EXPECT_EQ(fileValue("trackerConfigurationPollingInterval"), "12");

    const Vector<String> addresses(info.trackerServerAddresses());
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], "tracker.example:443");
    // The stored values came back to the remote access as configuration, timestamp, polling
    // timestamp and hours, with the interval still 12.
    EXPECT_EQ(remote.given, "<plist/>| 1 Jan 2024 10:00:00| 2 Jan 2024 10:00:00|12");
}

// A tracker job may be inside the remote access when its owner detaches it and frees it next.
TEST_F(ApplicationPreferences, DetachingWaitsForACallInFlightButNotForLaterCallers)
{
    // Holds its caller inside getAddresses() until the test sets released, which makes a call in
    // flight last as long as needed.
    struct HeldRemoteAccess : FakeRemoteAccess
    {
        Vantrell::Foundation::Pick<Vector<String>> getAddresses() override
        {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can look at inside and set released; the
            // condition is checked again after each wake-up.
            changed.wait(lock, [this] { return released; });
            return FakeRemoteAccess::getAddresses();
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool released = false;
    };
    HeldRemoteAccess remote;
    // Attached without RemoteAccessScope, because the detaching is itself what is tested.
    info.setRemoteAccess(&remote);
    std::thread caller([&] { info.trackerServerAddresses(); });
    {
        std::unique_lock<std::mutex> lock(remote.mutex);
        // Detaching before the call is inside would have nothing to wait for and prove nothing.
        ASSERT_TRUE(remote.changed.wait_for(lock, std::chrono::seconds(20), [&] { return remote.inside; }));
    }
    std::atomic<bool> detached{false};
    // setRemoteAccess(nullptr) is expected to block, so it gets a thread of its own; detached
    // turns true once it has returned.
    std::thread detacher([&] {
        info.setRemoteAccess(nullptr);
        detached = true;
    });
    // Detached at once for every later caller, while the held call keeps the old one alive.
    EXPECT_TRUE(PelloroTest::waitUntil([&] { return !info.isTrackerServiceAllowed(); }, 20000));
    // A caller that comes after the detaching gets the empty list at once instead of queueing
    // behind the held call.
    EXPECT_TRUE(Vector<String>(info.trackerServerAddresses()).empty());
    // Leaves the detacher time to return if it did not wait; without the pause, the check below
    // could pass merely because the thread was slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(detached.load());
    {
        std::lock_guard<std::mutex> lock(remote.mutex);
        // Set under the mutex, so the held call cannot miss it between checking the condition and
        // going to sleep.
        remote.released = true;
    }
    remote.changed.notify_all();
    caller.join();
    detacher.join();
    EXPECT_TRUE(detached.load());
}

TEST_F(ApplicationPreferences, ANewPinIsSavedAndAnnouncedButNeverLogged)
{
    FakeRemoteAccess remote;
    RemoteAccessScope scope(remote);
    LogCapture capture;
    info.setServerPin("918273");
    info.setServerPin("918273");
    // The second call sets the pin that is already there, so it announces nothing.
    EXPECT_EQ(remote.stateChanges, 1);
    EXPECT_EQ(info.serverPin(), "918273");
    EXPECT_EQ(fileValue("ServerPin"), "918273");
    // No channel is named, so the search is not narrowed to InfoUtil's own messages.
    for (const std::string& text : capture.texts())
        EXPECT_EQ(text.find("918273"), std::string::npos) << text;
}

// --- Certificate

namespace {

std::string certificateFolder()
{
    return identityDataFolder() + "Data/Certificate/";
}

} // namespace

TEST_F(ApplicationPreferences, CertificateAndEncryptedKeyAreMadeInAPrivateFolder)
{
    if (!haveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    String certificate;
    String key;
    ASSERT_TRUE(info.getCredentialsLocation(certificate, key));
    EXPECT_EQ(certificate.str(), certificateFolder() + "cert.pem");
    EXPECT_EQ(key.str(), certificateFolder() + "key.pem");
    EXPECT_EQ(fileValue("CertificatePath"), certificate.str());
    EXPECT_EQ(fileValue("PrivateKeyPath"), key.str());
    EXPECT_EQ(statMode(certificateFolder()), "700");
    EXPECT_EQ(statMode(certificate.str()), "600");
    EXPECT_EQ(statMode(key.str()), "600");

    const std::string text =
        runCommand("openssl x509 -noout -text -in " + shellQuote(certificate.str()) + " 2>&1").output;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("4096 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = localhost"), std::string::npos) << text;
    EXPECT_NE(text.find("C = CA"), std::string::npos) << text;

    // The key opens with the password, and only with it, and matches the certificate.
    const std::string keyModulus =
        runCommand("openssl rsa -noout -modulus -passin pass:PlivotGrundSekta -in " + shellQuote(key.str()) + " 2>&1")
            .output;
    const std::string certificateModulus =
        runCommand("openssl x509 -noout -modulus -in " + shellQuote(certificate.str())).output;
    // An RSA key and a certificate belong together when their moduli are equal. The key's command
    // also passes on its error text, so a key that does not open fails here with the reason shown.
    EXPECT_EQ(keyModulus, certificateModulus);
    EXPECT_NE(runCommand("openssl rsa -noout -passin pass:wrong -in " + shellQuote(key.str()) + " 2>/dev/null").exitCode,
              0);

    // The hash clients pin: SHA-1 of the DER form and the framing byte.
    const std::string expected =
        runCommand("{ openssl x509 -outform DER -in " + shellQuote(certificate.str()) + "; printf '\\052'; } | sha1sum")
            .output.substr(0, 40);
    // The octal escape 052 is byte 42, an asterisk. It follows the DER bytes, so this hash differs
    // from the plain SHA-1 fingerprint openssl would show.
    EXPECT_EQ(info.getCertificateHash().str(), expected);
    // The second hash is taken over text, not raw bytes: the 40 digits of the first between "<["
    // and "]>", 44 characters in all.
    EXPECT_EQ(info.getCertificateHash2().str(), sha1Of("<[" + expected + "]>"));

    // A second call keeps the pair.
    const std::string before = readTextFile(certificate.str());
    String again;
    String againKey;
    ASSERT_TRUE(info.getCredentialsLocation(again, againKey));
    EXPECT_EQ(again, certificate);
    // A new pair would get the same paths, so the contents have to be compared as well.
    EXPECT_EQ(readTextFile(certificate.str()), before);
}

TEST_F(ApplicationPreferences, CredentialFilesUnder100BytesAreMadeAgain)
{
    TempDir dir;
    struct Case
    {
        size_t certificateSize;
        bool kept;
    };
    // 100 bytes is the smallest size kept and 99 the largest replaced. The key has 200 bytes in
    // both cases, so the certificate's size alone decides, and the filler shows that the contents
    // are not examined.
    for (const Case& c : {Case{100, true}, Case{99, false}})
    {
        resetApplicationPreferences();
        const std::string certificate = dir.file("cert-" + std::to_string(c.certificateSize) + ".pem");
        const std::string key = dir.file("key.pem");
        std::ofstream(certificate) << std::string(c.certificateSize, 'c');
        std::ofstream(key) << std::string(200, 'k');
        writePrefs("\"CertificatePath\" : \"" + certificate + "\",\n\"PrivateKeyPath\" : \"" + key + "\"\n");
        String certificateOut;
        String keyOut;
        ASSERT_TRUE(info.getCredentialsLocation(certificateOut, keyOut));
        if (c.kept)
        {
            EXPECT_EQ(certificateOut.str(), certificate);
            EXPECT_EQ(keyOut.str(), key);
        }
        else
        {
            // Both paths move to the default folder although the key was long enough: one short
            // file replaces the pair, since a new certificate needs its own key.
            EXPECT_EQ(certificateOut.str(), certificateFolder() + "cert.pem");
            EXPECT_EQ(keyOut.str(), certificateFolder() + "key.pem");
        }
    }
}

TEST_F(ApplicationPreferences, CertificateThatCannotBeWrittenIsReportedAndNotStored)
{
    // A folder where the certificate file should be: every attempt fails to write it.
    const std::string blocker = certificateFolder() + "cert.pem";
    Vantrell::Halvern::Core::PrivateFile::createFolder(certificateFolder());
    ::unlink(blocker.c_str());
    // Has to follow the unlink: resetting the preferences leaves an earlier test's certificate in
    // place, and mkdir would fail on it. The folder is removed at the end because later tests need
    // the path for a real file.
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    LogCapture capture;
    EXPECT_FALSE(info.generateCertificate());
    // Starting from other text shows that a failed call empties both results instead of leaving
    // them alone.
    String certificate = "unchanged";
    String key = "unchanged";
    EXPECT_FALSE(info.getCredentialsLocation(certificate, key));
    EXPECT_EQ(certificate, "");
    EXPECT_EQ(key, "");
    EXPECT_EQ(fileValue("CertificatePath"), "");
    EXPECT_EQ(fileValue("PrivateKeyPath"), "");
    int attempts = 0;
    // Matched by prefix because the number of the retry follows; each match adds one.
    for (const std::string& text : capture.texts("core.infoutil"))
        attempts += text.rfind("Generating private key and certificate, retry ", 0) == 0;
    EXPECT_EQ(attempts, 10) << "five for each of the two calls";
    ::rmdir(blocker.c_str());
}

TEST(InfoUtilIdentity, UnreadableCertificateHashIsInvalidForTheRestOfTheRun)
{
    TempDir home;
    const std::string blocker = home.path() + "/.local/share/MorvaleServerHD/Data/Certificate/cert.pem";
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(blocker)).exitCode, 0);
    // Run in a process of its own, because an invalid hash stays for the rest of a run and would
    // spoil the certificate test here.
    const CommandResult result =
        runCommand("env -u XDG_DATA_HOME HOME=" + shellQuote(home.path()) + " " + shellQuote(identityToolPath()) +
                   " --tool certificate-hash " + shellQuote(blocker));
    EXPECT_EQ(result.exitCode, 0);
    // The two lines have to open the output; anything printed after them is not checked.
    EXPECT_EQ(result.output.find("hash=invalid\nhash=invalid\n"), 0u) << result.output;
}
