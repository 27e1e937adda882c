// CodecUtil: missing-codec reports reach the published state and every delegate; the
// hardware decision by machine model and its throttled log line; the machine-model reading.
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/MachineModel.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Transcoding::CodecUtil;
using Vantrell::Halvern::Transcoding::MachineModel;

namespace {

// Stands in for the published state and the application preference.
class RecordingStore : public CodecUtil::ReportStore
{
public:
    bool reportDisabled() override { return disabled; }
    void setReportDisabled(bool value) override { disabled = value; }
    void publish(const String& key, bool value, bool localOnly) override
    {
        published.push_back(key.str() + "=" + (value ? "true" : "false") + (localOnly ? " local" : ""));
    }

    bool disabled = false;
    std::vector<std::string> published;
};

class RecordingDelegate : public CodecUtil::MissingCodecDelegate
{
public:
    explicit RecordingDelegate(std::vector<std::string>& log, const char* name) : _log(log), _name(name) {}
    void onMissingCodecReported(const String& message) override { _log.push_back(_name + ": " + message.str()); }

private:
    std::vector<std::string>& _log;
    std::string _name;
};

class CodecUtilReports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        store = std::make_shared<RecordingStore>();
        CodecUtil::instance()->setReportStore(store);
    }
    void TearDown() override { CodecUtil::instance()->setReportStore(nullptr); }

    std::shared_ptr<RecordingStore> store;
};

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
    EXPECT_EQ(store->published, (std::vector<std::string>{"codecMissing=true local"}));
    EXPECT_EQ(told, (std::vector<std::string>{"first: No decoder for WMV 9", "second: No decoder for WMV 9"}));

    util->removeMissingCodecDelegate(&first);
    util->removeMissingCodecDelegate(&second);
}

TEST_F(CodecUtilReports, SilencedReportStillReachesTheDelegates)
{
    std::vector<std::string> told;
    RecordingDelegate delegate(told, "d");
    CodecUtil* util = CodecUtil::instance();
    util->addMissingCodecDelegate(&delegate);
    store->disabled = true;

    util->reportMissingCodec("No decoder for AC-3");
    EXPECT_TRUE(store->published.empty());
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

    util->removeMissingCodecDelegate(&delegate);
    util->reportMissingCodec("m");
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(CodecUtilReports, ClearingStoresTheChoiceAndUnpublishes)
{
    CodecUtil::instance()->reportMissingCodec("m");
    CodecUtil::instance()->clearMissingCodecReport(true);
    EXPECT_TRUE(store->disabled);
    EXPECT_EQ(store->published, (std::vector<std::string>{"codecMissing=true local", "codecMissing=false local"}));

    CodecUtil::instance()->clearMissingCodecReport(false);
    EXPECT_FALSE(store->disabled);
}

TEST(CodecUtil, VlcCodecsAreNotAvailable)
{
    EXPECT_EQ(CodecUtil::getVLCStatus(), 0);
}

TEST(CodecUtil, HardwareDecisionByModel)
{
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
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base + 89000000));
    EXPECT_EQ(logLines(capture), 1u) << "59 s after the previous call";
    CodecUtil::hardwareAcceleratedTranscodingAvailable(Poco::Timestamp(base + 150000000));
    EXPECT_EQ(logLines(capture), 2u) << "61 s after the previous call";
}

TEST(CodecUtil, HardwareDecisionIsTheModelsDecision)
{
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
        std::ofstream(dir.file("product_name")) << c.first;
        EXPECT_EQ(MachineModel::identifierFromFile(dir.file("product_name")), c.second) << c.first;
    }
    EXPECT_EQ(MachineModel::identifierFromFile(dir.file("missing")), "");
}
