// CodecUtil: missing-codec reports reach the published state and every delegate; the
// hardware decision by machine model and its throttled log line; the machine-model reading.
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ManagerState.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/MachineModel.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using namespace Vantrell::Halvern;
using Vantrell::Halvern::Transcoding::CodecUtil;
using Vantrell::Halvern::Transcoding::MachineModel;

namespace {

// Checks what a missing-codec report does, which machine models count as capable of hardware
// transcoding, and how a model name is read from a file. A report goes from reportMissingCodec to
// the published value and to each RecordingDelegate, which appends to a log owned by the test, so
// two delegates sharing one log also show their order. The report tests work on process-wide
// singletons, so SetUp resets the silencing preference and the published flag before each of them.
// Delegates live on a test's stack and are removed again before it returns.
class RecordingDelegate : public CodecUtil::MissingCodecDelegate
{
public:
    explicit RecordingDelegate(std::vector<std::string>& log, const char* name) : _log(log), _name(name) {}
    void onMissingCodecReported(const String& message) override { _log.push_back(_name + ": " + message.str()); }

private:
    std::vector<std::string>& _log;
    std::string _name;
};

// Reports go to the engine's published state and read the application preference, which
// lives in a data folder of the test's own.
class CodecUtilReports : public ::testing::Test
{
protected:
    // The function-local static keeps the folder object alive until the program ends, so the
    // environment variable goes on naming it for each test of the suite.
    static void SetUpTestSuite()
    {
        static PelloroTest::TempDir data;
        // Set before the first InfoUtil::instance() call below, so that a data folder looked up
        // from the environment there or later is this one.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        preferencesFile = data.path() + "/" + Core::InfoUtil::instance().shortApplicationName().str() +
                          "/Application.prefs";
    }

    void SetUp() override
    {
        Core::InfoUtil::instance().setDisableMissingCodecReport(false);
        // Starting from false, a published true can only come from the report made by the test
        // itself.
        Model::ManagerState::instance().setValue(CodecUtil::CODEC_MISSING_KEY, Json::Value(false), true);
    }

    static Json::Value published() { return Model::ManagerState::instance().value(CodecUtil::CODEC_MISSING_KEY); }

    static std::string preferencesFile;
};

std::string CodecUtilReports::preferencesFile;

} // namespace

TEST_F(CodecUtilReports, ReportIsPublishedAndReachesEveryDelegateInOrder)
{
    std::vector<std::string> told;
    RecordingDelegate first(told, "first");
    RecordingDelegate second(told, "second");
    CodecUtil* util = CodecUtil::instance();
    util->addMissingCodecDelegate(&first);
    util->addMissingCodecDelegate(&second);

    util->reportMissingCodec("No decoder for WMV 9");
    EXPECT_EQ(published(), Json::Value(true));
    // Comparing the whole log checks the text, the order of registration and that nobody was told
    // twice.
    EXPECT_EQ(told, (std::vector<std::string>{"first: No decoder for WMV 9", "second: No decoder for WMV 9"}));

    util->removeMissingCodecDelegate(&first);
    util->removeMissingCodecDelegate(&second);
}

TEST_F(CodecUtilReports, SilencedReportLeavesThePublishedStateButReachesTheDelegates)
{
    std::vector<std::string> told;
    RecordingDelegate delegate(told, "d");
    CodecUtil* util = CodecUtil::instance();
    util->addMissingCodecDelegate(&delegate);
    util->clearMissingCodecReport(true);
    // Read after the clear, which may itself write to the state. From here on an equal version
    // shows that the report wrote nothing, which the value false alone could not tell from a
    // second write of false.
    const Poco::Int64 version = Model::ManagerState::instance().version();

    util->reportMissingCodec("No decoder for AC-3");
    EXPECT_EQ(published(), Json::Value(false));
    EXPECT_EQ(Model::ManagerState::instance().version(), version) << "untouched";
    EXPECT_EQ(told, (std::vector<std::string>{"d: No decoder for AC-3"}));
    util->removeMissingCodecDelegate(&delegate);
}

TEST_F(CodecUtilReports, DelegateAddedTwiceIsToldTwiceAndRemovedAtOnce)
{
    std::vector<std::string> told;
    RecordingDelegate delegate(told, "d");
    CodecUtil* util = CodecUtil::instance();
    util->addMissingCodecDelegate(&delegate);
    util->addMissingCodecDelegate(&delegate);
    util->reportMissingCodec("m");
    EXPECT_EQ(told.size(), 2u);

    // One removal has to drop both registrations: had one stayed, the next report would bring the
    // count to 3.
    util->removeMissingCodecDelegate(&delegate);
    util->reportMissingCodec("m");
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(CodecUtilReports, ClearingSavesTheChoiceAndUnpublishes)
{
    CodecUtil::instance()->reportMissingCodec("m");
    // Without a published true here, the false checked after the clear would prove nothing.
    ASSERT_EQ(published(), Json::Value(true));

    CodecUtil::instance()->clearMissingCodecReport(true);
    EXPECT_EQ(published(), Json::Value(false));
    // Read from disk and not through InfoUtil, so that the check covers the saving too. It looks
    // for the key, not for its value.
    std::ifstream file(preferencesFile);
    std::stringstream saved;
    saved << file.rdbuf();
    EXPECT_NE(saved.str().find("DisableMissingCodecReport"), std::string::npos) << saved.str();
    EXPECT_TRUE(Core::InfoUtil::instance().disableMissingCodecReport());

    CodecUtil::instance()->clearMissingCodecReport(false);
    CodecUtil::instance()->reportMissingCodec("m");
    EXPECT_EQ(published(), Json::Value(true)) << "reports are published again";
}

TEST(CodecUtil, VlcCodecsAreAvailableWithDebiansVlc)
{
    // The instance taken stays until the scheduled release, which this program never runs.
    EXPECT_EQ(CodecUtil::getVLCStatus(), 1);
}

TEST(CodecUtil, HardwareDecisionByModel)
{
    // Most rows stand in pairs on both sides of a family's limit, such as iMac11 and iMac12.
    // MacBookPro11,1 shows that the generation is compared as a number: as text, "11" would sort
    // before "8". The lower-case imac11,3 is accepted where iMac11,3 is refused, so the family
    // match is case-sensitive.
    const std::pair<const char*, bool> cases[] = {
        {"iMac11,3", false},       {"iMac12,1", true},       {"MacPro5,1", false},   {"MacPro6,1", true},
        {"Macmini4,1", false},     {"Macmini5,1", true},     {"MacBook7,1", false},  {"MacBook8,1", true},
        {"MacBookAir3,2", false},  {"MacBookAir4,1", true},  {"MacBookPro7,1", false}, {"MacBookPro8,1", true},
        {"Xserve3,1", false},      {"Xserve9,1", false},     {"VMware7,1", true},    {"iMac", true},
        {"Macmini,1", false},      {"", true},               {"imac11,3", true},     {"Standard PC (Q35 + ICH9, 2009)", true},
        {"MacBookPro11,1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodecUtil::hardwareAccelerationAvailableForModel(c.first), c.second) << c.first;
}

TEST(CodecUtil, HardwareDecisionIsLoggedAfterAMinuteOfSilenceOnly)
{
    // Times far ahead of any real call of the process, each test step later than the last.
    const Poco::Timestamp::TimeVal base = Poco::Timestamp().epochMicroseconds() + 86400LL * 1000000;
    // Counts by phrase, so that other lines of the same logger do not disturb the numbers.
    auto logLines = [](const PelloroTest::LogCapture& capture) {
        size_t count = 0;
        for (const std::string& text : capture.texts("transcoding.codecutil"))
            count += text.find("hardware accelerated transcoding") != std::string::npos;
        return count;
    };

    PelloroTest::LogCapture capture;
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base));
    EXPECT_EQ(logLines(capture), 1u);
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base + 30000000));
    EXPECT_EQ(logLines(capture), 1u) << "30 s later";
    // This is 89 s after the logged line but 59 s after the previous call: the minute runs from
    // the last call, logged or not.
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base + 89000000));
    EXPECT_EQ(logLines(capture), 1u) << "59 s after the previous call";
    // 150 s less 89 s is 61 s without a call, enough for a second line.
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base + 150000000));
    EXPECT_EQ(logLines(capture), 2u) << "61 s after the previous call";
}

TEST(CodecUtil, HardwareDecisionIsTheModelsDecision)
{
    // Both sides read the model of the machine running the test, so it holds on any host.
    EXPECT_EQ(CodecUtil::hardwareAcceleratedTranscodingAvailableInternal(false),
              CodecUtil::hardwareAccelerationAvailableForModel(MachineModel::identifier()));
}

TEST(MachineModel, IdentifierIsTheTrimmedFirstLine)
{
    PelloroTest::TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"MacBookPro11,1\n", "MacBookPro11,1"},
        {"  VMware7,1  \nsecond line\n", "VMware7,1"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        // The temporary stream is closed at the end of the statement, before the file is read.
        // Opening truncates, so nothing of the previous row remains.
        std::ofstream(dir.file("product_name")) << c.first;
        EXPECT_EQ(MachineModel::identifierFromFile(dir.file("product_name")), c.second) << c.first;
    }
    // No row creates this file: an absent file has to yield a result, not an exception.
    EXPECT_EQ(MachineModel::identifierFromFile(dir.file("missing")), "");
}
