/*
 * These tests check the transcoding preference store from its defaults through type checks and
 * saved files to the ranks it gives GStreamer's hardware decoders. Most of them build a Store,
 * which joins a temporary preference file, a holder for that file and the store implementation,
 * with the hardware answer supplied by the test. Files are read back through Python's json module,
 * so the text on disk is judged by a separate parser. The singleton's first use can happen once
 * per process, so that part runs in a child copy of this program, which is told apart by an
 * environment variable.
 */
#include "GstTestElements.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Transcoding/TranscodingPreference.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;

typedef TranscodingPreferences::Value Value;

namespace {

// Being set, whatever its value, marks the child process. It makes the data folder setup stand
// back, lets the child's test run and makes the parent's test skip itself, so the child does not
// start another child.
const char* const CHILD_VARIABLE = "PELLORO_TRANSCODING_PREFERENCES_CHILD";

// Every test program's data folder is a fresh temporary one, so the application preferences
// (and the overrides they may hold) are this program's own.
class DataFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The child must keep the folder its parent passed in XDG_DATA_HOME, because the prepared
        // application preferences are there.
        if (!std::getenv(CHILD_VARIABLE))
            ::setenv("XDG_DATA_HOME", _folder.path().c_str(), 1);
    }

private:
    // A member rather than a local in SetUp, so that the folder object lives on while the tests
    // use the path put into the environment.
    PelloroTest::TempDir _folder;
};

::testing::Environment* const dataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

// Replaces the whole file. The stream is flushed and closed on return, so a reader opened
// afterwards sees all of the text. The parent folder must exist already.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
}

// What Python's json finds under key in a preference file (the file is the inside of a JSON
// object); "absent" when the key is missing, "nofile" without a file.
std::string pythonValue(const std::string& path, const std::string& key)
{
    // The braces are added before parsing, so the file text "A" : true is read as {"A" : true}.
    // The value is printed as JSON again, which keeps types apart: a stored string comes back with
    // its quotes, a bool as plain true or false.
    const std::string script = "import json,os,sys\n"
                               "p,k=sys.argv[1],sys.argv[2]\n"
                               "if not os.path.exists(p): print('nofile'); sys.exit(0)\n"
                               "d=json.loads('{'+open(p).read()+'}')\n"
                               "print(json.dumps(d[k]) if k in d else 'absent')\n";
    // Script, path and key are quoted separately, so that spaces, quotes and line breaks in them
    // reach Python as exactly three arguments.
    PelloroTest::CommandResult result = PelloroTest::runCommand("python3 -c " + PelloroTest::shellQuote(script) + " " +
                                                                PelloroTest::shellQuote(path) + " " +
                                                                PelloroTest::shellQuote(key));
    EXPECT_EQ(result.exitCode, 0) << path;
    // Python's print ends its output with a newline, which would break the exact comparisons in
    // the callers.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

// A store over a preference file of its own, with a chosen hardware decision.
struct Store
{
    // With empty content no file is created, which lets tests tell whether the store itself wrote
    // one. Given content is written before the holder is made, so it is in place from the start.
    explicit Store(bool available, bool enabledByDefault = true, const std::string& content = std::string())
        : path(folder.file("Transcoding.prefs"))
    {
        if (!content.empty())
            writeFile(path, content);
        holder.reset(new TranscodingPreferencesHolder(path));
        // The hardware answer is captured by value, since the store may call the function after
        // this constructor's argument is gone. The holder is passed as a raw pointer and stays
        // owned by this struct.
        store.reset(new TranscodingPreferencesImpl(holder.get(), [available] { return available; }, enabledByDefault));
    }

    // The order of these members matters. The path is made from the folder, so the folder comes
    // first; on destruction the store goes before the holder it points to, and both go before the
    // folder.
    PelloroTest::TempDir folder;
    std::string path;
    std::unique_ptr<TranscodingPreferencesHolder> holder;
    std::unique_ptr<TranscodingPreferencesImpl> store;
};

// Puts the type in front of the value, so one string comparison checks both: a number 2 gives
// "number:2" and can't pass for the string "string:2".
std::string describe(const Value& value)
{
    std::ostringstream text;
    switch (value.type)
    {
    case Value::TypeString:
        text << "string:" << value.stringValue.str();
        break;
    case Value::TypeNumber:
        text << "number:" << value.numberValue;
        break;
    case Value::TypeBool:
        text << "bool:" << (value.boolValue ? "true" : "false");
        break;
    default:
        text << "empty";
    }
    return text.str();
}

// Returns the bare message of an invalid argument exception. Any other exception type passes
// through and fails the calling test, and an action that doesn't throw gives a text that matches
// none of the expected messages.
std::string exceptionText(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Poco::InvalidArgumentException& e)
    {
        return e.message();
    }
    return "no exception";
}

} // namespace

TEST(TranscodingPreferenceValue, KeepsTheFieldOfItsTypeAndRoundsHalfAwayFromZero)
{
    EXPECT_EQ(describe(Value("x")), "string:x");
    EXPECT_EQ(describe(Value(String("y"))), "string:y");
    EXPECT_EQ(describe(Value(1.5)), "number:1.5");
    EXPECT_EQ(describe(Value(true)), "bool:true");
    EXPECT_EQ(describe(Value()), "empty");
    EXPECT_EQ(describe(Value::emptyValue()), "empty");

    // Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3, while 2.49 and -0.4 go to the
    // nearer 2 and 0. Numbers outside the int range stop at its ends, as 1e12 does at 2147483647.
    // The lowest int is written as a subtraction because 2147483648 doesn't fit an int literal.
    const struct
    {
        double number;
        int expected;
    } rows[] = {{2.5, 3}, {-2.5, -3}, {2.49, 2}, {-0.4, 0}, {0.5, 1}, {1e12, 2147483647}, {-1e12, -2147483647 - 1}};
    for (const auto& row : rows)
        EXPECT_EQ(Value(row.number).intValue(), row.expected) << row.number;
}

TEST(TranscodingPreferencesStore, DefaultsNamesAndReadOnlyKeys)
{
    // Both hardware switches default to true just when the hardware is available and the build
    // default is on; either one being false turns them off.
    const struct
    {
        bool available;
        bool enabledByDefault;
        bool expectedSwitch;
    } rows[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    for (const auto& row : rows)
    {
        // A new store for each row, with its own folder, keeps one row's state out of the next.
        Store store(row.available, row.enabledByDefault);
        TranscodingPreferences& preferences = *store.store;
        const std::string label = std::string(row.available ? "available" : "unavailable") +
                                  (row.enabledByDefault ? ", on by default" : ", off by default");
        EXPECT_EQ(describe(preferences.getPreferenceValue("HardwareAccelerationAvailable")),
                  row.available ? "bool:true" : "bool:false")
            << label;
        const std::string expectedSwitch = row.expectedSwitch ? "bool:true" : "bool:false";
        EXPECT_EQ(describe(preferences.getPreferenceValue("EnableHardwareAcceleratedDecoding")), expectedSwitch) << label;
        EXPECT_EQ(describe(preferences.getPreferenceValue("EnableHardwareAcceleratedEncoding")), expectedSwitch) << label;
        EXPECT_EQ(describe(preferences.getPreferenceValue("AdditonalX264Options")), "string:") << label;
        EXPECT_EQ(describe(preferences.getPreferenceValue("DisableCellularStream")), "bool:false") << label;
        // Reading defaults writes nothing.
        EXPECT_NE(::access(store.path.c_str(), F_OK), 0) << label;
    }

    Store store(true);
    std::vector<std::string> names;
    for (const String& name : store.store->getPreferenceNames())
        names.push_back(name.str());
    // The names come back in alphabetical order, and the read-only key is listed with the others.
    EXPECT_EQ(names, (std::vector<std::string>{"AdditonalX264Options", "DisableCellularStream",
                                               "EnableHardwareAcceleratedDecoding", "EnableHardwareAcceleratedEncoding",
                                               "HardwareAccelerationAvailable"}));
    for (const std::string& name : names)
        EXPECT_EQ(store.store->preferenceIsReadOnly(name), name == "HardwareAccelerationAvailable") << name;
}

TEST(TranscodingPreferencesStore, ConstantsNameTheCrossedKeyTexts)
{
    EXPECT_EQ(TranscodingPreferences::KEY_HARDWARE_ACCELERATION_AVAILABLE, "HardwareAccelerationAvailable");
    // The encoding constant holds the decoding text and the next one the reverse. Code that uses a
    // constant therefore reaches the key with the other word in it, so constants and literal key
    // texts can't be swapped freely in these tests.
    EXPECT_EQ(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING, "EnableHardwareAcceleratedDecoding");
    EXPECT_EQ(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING, "EnableHardwareAcceleratedEncoding");
    EXPECT_EQ(TranscodingPreferences::KEY_ADDITIONAL_X264_OPTIONS, "AdditonalX264Options");
    EXPECT_EQ(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM, "DisableCellularStream");
}

TEST(TranscodingPreferencesStore, WritesReachTheFileUnderTheirKeyTexts)
{
    // Without hardware both switches default to false, so a true read back later can only come
    // from a write.
    Store store(false);
    TranscodingPreferences& preferences = *store.store;
    // Through the crossed constants this write lands under "EnableHardwareAcceleratedEncoding",
    // which is why that key is expected in the file and the decoding text is expected to be
    // absent.
    preferences.setPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING, Value(true));
    preferences.setPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM, Value(true));
    preferences.setPreferenceValue(TranscodingPreferences::KEY_ADDITIONAL_X264_OPTIONS, Value("bframes=0"));

    EXPECT_EQ(pythonValue(store.path, "EnableHardwareAcceleratedEncoding"), "true");
    EXPECT_EQ(pythonValue(store.path, "DisableCellularStream"), "true");
    EXPECT_EQ(pythonValue(store.path, "AdditonalX264Options"), "\"bframes=0\"");
    EXPECT_EQ(pythonValue(store.path, "EnableHardwareAcceleratedDecoding"), "absent");

    // A stored true wins over the unavailable hardware's default.
    EXPECT_EQ(describe(preferences.getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING)),
              "bool:true");
    EXPECT_EQ(describe(preferences.getPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING)),
              "bool:false");

    // A new store over the same file reads what was saved.
    TranscodingPreferencesHolder again(store.path);
    // Hardware is again unavailable here, so true for the switch must come from the file.
    TranscodingPreferencesImpl reread(&again, [] { return false; }, true);
    EXPECT_EQ(describe(reread.getPreferenceValue("EnableHardwareAcceleratedEncoding")), "bool:true");
    EXPECT_EQ(describe(reread.getPreferenceValue("AdditonalX264Options")), "string:bframes=0");
}

TEST(TranscodingPreferencesStore, UnknownKeysAndWrongTypesThrowAndStoreNothing)
{
    Store store(true);
    TranscodingPreferences& preferences = *store.store;

    // Reading, writing and asking for the read-only state all reject an unknown key with the same
    // message.
    EXPECT_EQ(exceptionText([&] { preferences.getPreferenceValue("NoSuchKey"); }), "Unknown preference key: NoSuchKey");
    EXPECT_EQ(exceptionText([&] { preferences.setPreferenceValue("NoSuchKey", Value(true)); }),
              "Unknown preference key: NoSuchKey");
    EXPECT_EQ(exceptionText([&] { preferences.preferenceIsReadOnly("NoSuchKey"); }), "Unknown preference key: NoSuchKey");
    // Key texts are compared exactly.
    EXPECT_EQ(exceptionText([&] { preferences.getPreferenceValue("disablecellularstream"); }),
              "Unknown preference key: disablecellularstream");

    // One wrong type for each sort of key: a string for a bool, a number for a string, and a
    // string for the read-only bool, which is type checked although its value is not kept.
    EXPECT_EQ(exceptionText([&] { preferences.setPreferenceValue("DisableCellularStream", Value("yes")); }),
              "Wrong type for preference DisableCellularStream");
    EXPECT_EQ(exceptionText([&] { preferences.setPreferenceValue("AdditonalX264Options", Value(1.0)); }),
              "Wrong type for preference AdditonalX264Options");
    EXPECT_EQ(exceptionText([&] { preferences.setPreferenceValue("HardwareAccelerationAvailable", Value("no")); }),
              "Wrong type for preference HardwareAccelerationAvailable");
    // None of the rejected writes above may have created the file.
    EXPECT_NE(::access(store.path.c_str(), F_OK), 0);

    // The read-only answer takes a bool and ignores it.
    EXPECT_NO_THROW(preferences.setPreferenceValue("HardwareAccelerationAvailable", Value(false)));
    // The answer still comes from the hardware function, which returns true here, and not from the
    // false just passed in.
    EXPECT_EQ(describe(preferences.getPreferenceValue("HardwareAccelerationAvailable")), "bool:true");
    EXPECT_NE(::access(store.path.c_str(), F_OK), 0);
}

TEST(TranscodingPreferencesStore, StoredValuesOfAnotherKindReadBackAsThatKind)
{
    // An empty value is accepted for any key and reads back as empty, not as the default.
    {
        Store store(true);
        store.store->setPreferenceValue("DisableCellularStream", Value());
        EXPECT_EQ(describe(store.store->getPreferenceValue("DisableCellularStream")), "empty");
    }

    // The kinds are checked on writing but not on reading. Each entry has a kind that
    // setPreferenceValue would refuse for its key, and each is returned as it stands in the file,
    // so callers must look at the value's type.
    Store store(true, true,
                "\"DisableCellularStream\" : 2,\n"
                "\"AdditonalX264Options\" : true,\n"
                "\"EnableHardwareAcceleratedDecoding\" : \"yes\"\n");
    TranscodingPreferences& preferences = *store.store;
    EXPECT_EQ(describe(preferences.getPreferenceValue("DisableCellularStream")), "number:2");
    EXPECT_EQ(describe(preferences.getPreferenceValue("AdditonalX264Options")), "bool:true");
    EXPECT_EQ(describe(preferences.getPreferenceValue("EnableHardwareAcceleratedDecoding")), "string:yes");
}

TEST(TranscodingPreferencesStore, DecodingSwitchSetsTheHardwareDecoderRanks)
{
    // GStreamer must be initialised before elements can be registered. The fake ones stand under
    // real decoder names, so the ranks can be observed on a machine without that hardware.
    PelloroTest::ensureGstInit();
    PelloroTest::registerFakeElement("vtdec_h264_avc_hw", "Codec/Decoder/Video/Hardware");
    PelloroTest::registerFakeElement("qsvdec_mpeg2_hw", "Codec/Decoder/Video/Hardware");
    PelloroTest::registerFakeElement("vtdec_other_hw", "Codec/Decoder/Video/Hardware");

    // The factory lookup returns a reference that has to be given back. A missing element yields
    // -1, which equals none of the ranks expected below.
    auto rank = [](const char* name) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            return -1;
        const int value = int(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)));
        gst_object_unref(factory);
        return value;
    };
    // Puts all three decoders at a known rank, so that a later change can be put down to the
    // store. The factories must already be registered, as the lookup result is used directly.
    auto setRanks = [&](int value) {
        for (const char* name : {"vtdec_h264_avc_hw", "qsvdec_mpeg2_hw", "vtdec_other_hw"})
        {
            GstElementFactory* factory = gst_element_factory_find(name);
            gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), guint(value));
            gst_object_unref(factory);
        }
    };

    // At start on a machine without acceleration the decoders go near the bottom.
    setRanks(0);
    // Building the store is enough to apply the ranks. The switch defaults to false here, so the
    // two listed decoders move from 0 to 64.
    Store store(false);
    EXPECT_EQ(rank("vtdec_h264_avc_hw"), 64);
    EXPECT_EQ(rank("qsvdec_mpeg2_hw"), 64);

    // The text behind this constant is "EnableHardwareAcceleratedEncoding", and it is this key
    // that drives the decoder ranks.
    const String& key = TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING;
    // A write takes effect at once, without a new store: true lifts the decoders to 257, false
    // puts them back to 64. GStreamer prefers higher ranks when it picks elements automatically.
    store.store->setPreferenceValue(key, Value(true));
    EXPECT_EQ(rank("vtdec_h264_avc_hw"), 257);
    EXPECT_EQ(rank("qsvdec_mpeg2_hw"), 257);
    store.store->setPreferenceValue(key, Value(false));
    EXPECT_EQ(rank("vtdec_h264_avc_hw"), 64);
    EXPECT_EQ(rank("qsvdec_mpeg2_hw"), 64);

    // The encoding switch leaves them alone; names outside the list are never touched.
    store.store->setPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING, Value(true));
    EXPECT_EQ(rank("vtdec_h264_avc_hw"), 64);
    EXPECT_EQ(rank("vtdec_other_hw"), 0);

    // A stored true applies the high rank at start.
    store.store->setPreferenceValue(key, Value(true));
    // Clears the 257 left by the write above, so that finding it again proves the new store set it
    // while being built.
    setRanks(0);
    TranscodingPreferencesHolder reread(store.path);
    TranscodingPreferencesImpl restarted(&reread, [] { return false; }, true);
    EXPECT_EQ(rank("vtdec_h264_avc_hw"), 257);
    EXPECT_EQ(rank("vtdec_other_hw"), 0);
}

// Runs only inside the child that the next test starts: a fresh process whose data folder
// holds application preferences with both one-time overrides.
TEST(TranscodingPreferencesFirstUse, ChildTakesOverTheApplicationOverrides)
{
    if (!std::getenv(CHILD_VARIABLE))
        GTEST_SKIP() << "runs in its own process";

    // The first call creates the singleton, and this is when the overrides are taken over from the
    // application preferences. The second call must return the same object.
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    EXPECT_EQ(&preferences, &TranscodingPreferences::instance());
    EXPECT_EQ(describe(preferences.getPreferenceValue("AdditonalX264Options")), "string:bframes=0:ref=1");
    EXPECT_EQ(describe(preferences.getPreferenceValue("DisableCellularStream")), "bool:true");

    Vantrell::Halvern::Core::InfoUtil& info = Vantrell::Halvern::Core::InfoUtil::instance();
    // Starts as true so that the false expected afterwards must have been written by the call.
    // Both overrides have to be gone, because the singleton's first use already consumed them.
    bool present = true;
    EXPECT_EQ(info.getAndClearX264SettingsOverride(present), "");
    EXPECT_FALSE(present);
    present = true;
    EXPECT_FALSE(info.getAndClearDisableCellularStream(present));
    EXPECT_FALSE(present);

    // Leaves a value in the file for the parent to find, which shows that the singleton saves to
    // the transcoding preferences in the same data folder.
    preferences.setPreferenceValue(TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING, Value(true));
}

TEST(TranscodingPreferencesFirstUse, FirstInstanceTakesOverTheApplicationOverrides)
{
    // The child has the same tests compiled in, and without this check it could start a further
    // child.
    if (std::getenv(CHILD_VARIABLE))
        GTEST_SKIP() << "the parent's part";

    PelloroTest::TempDir data;
    const std::string folder = data.file("MorvaleServerHD");
    ASSERT_EQ(PelloroTest::runCommand("mkdir -p " + PelloroTest::shellQuote(folder)).exitCode, 0);
    // Written like the program's own files, without the outer braces. The third entry is not an
    // override and is there to show that unrelated keys survive the takeover.
    writeFile(folder + "/Application.prefs", "\"x264SettingsOverride\" : \"bframes=0:ref=1\",\n"
                                             "\"DisableCellularStream\" : true,\n"
                                             "\"ExternalAccess\" : false\n");

    char executable[4096] = {};
    // readlink doesn't add a terminating zero. The buffer is zero-filled and one byte is held
    // back, so the path always ends properly.
    ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof(executable) - 1), 0);
    // The two assignments in front of the command apply to the child alone and leave this
    // process's environment as it is. The filter limits the child to its one test.
    const PelloroTest::CommandResult child = PelloroTest::runCommand(
        std::string(CHILD_VARIABLE) + "=1 XDG_DATA_HOME=" + PelloroTest::shellQuote(data.path()) + " " +
        PelloroTest::shellQuote(executable) +
        " --gtest_filter=TranscodingPreferencesFirstUse.ChildTakesOverTheApplicationOverrides");
    ASSERT_EQ(child.exitCode, 0) << child.output;
    // The exit code is not enough: a run in which the filter matches nothing, or the test is
    // skipped, also ends with 0. The summary line proves that one test really ran and passed.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;

    const std::string transcoding = folder + "/Transcoding.prefs";
    EXPECT_EQ(pythonValue(transcoding, "AdditonalX264Options"), "\"bframes=0:ref=1\"");
    EXPECT_EQ(pythonValue(transcoding, "DisableCellularStream"), "true");
    // This is the child's last write, found under the crossed key text.
    EXPECT_EQ(pythonValue(transcoding, "EnableHardwareAcceleratedEncoding"), "true");

    // The application preferences lost both overrides on disk and kept everything else.
    const std::string application = folder + "/Application.prefs";
    EXPECT_EQ(pythonValue(application, "x264SettingsOverride"), "absent");
    EXPECT_EQ(pythonValue(application, "DisableCellularStream"), "absent");
    EXPECT_EQ(pythonValue(application, "ExternalAccess"), "false");
}
