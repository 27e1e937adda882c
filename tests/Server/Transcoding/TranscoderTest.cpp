// Transcoder: the weak delegate reference its transcoding state sets and its muxer segments
// read.
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/Transcoder.h"

#include <gtest/gtest.h>

using namespace Vantrell::Foundation;
using Vantrell::Halvern::Transcoding::Transcoder;
using Vantrell::Halvern::Transcoding::TranscodingMutex;
using Vantrell::Halvern::Transcoding::TranscodingQuirks;

namespace {

// Fills in the pure interface so that the base class's delegate handling can be run without a
// pipeline.
class StubTranscoder : public Transcoder
{
public:
    void disableOutputUntilPositionIsSet() override {}
    void setPosition(double) override {}
    void temporarilyPauseOtherTranscodersFromSameClient(int) override {}
    void pipelineDidAdvance(Poco::UInt64) override {}
    // There is no quirks object or mutex here to return a reference to, so a call to either method
    // ends the test with an exception.
    TranscodingQuirks& transcodingQuirks() override { throw Poco::NotImplementedException(); }
    TranscodingMutex& mutex() override { throw Poco::NotImplementedException(); }
};

// Counts error calls, which lets a test see that a call made through the weak reference reached
// this very object.
class CountingDelegate : public Transcoder::Delegate
{
public:
    void newData(const Set<String>&, const Data&) override {}
    void eos(const Set<String>&) override {}
    void error(const String&) override { ++errors; }
    void receivedSample(const Set<String>&, Poco::UInt64) override {}

    int errors = 0;
};

class BareData : public Transcoder::Delegate::Data
{
public:
    Pick<Vector<unsigned char>> segmentData(bool) const override { return Pick<Vector<unsigned char>>(Vector<unsigned char>()); }
};

} // namespace

TEST(Transcoder, DelegateIsReachedWhileItLivesAndSkippedAfter)
{
    AutoPtr<StubTranscoder> transcoder(new StubTranscoder);
    EXPECT_FALSE(transcoder->delegate().get()) << "no delegate at first";

    // The raw pointer keeps the reference the object is created with, since the transcoder takes a
    // weak one. The test gives it up itself with release() further down.
    CountingDelegate* delegate = new CountingDelegate;
    transcoder->setDelegate(WeakPtr<Transcoder::Delegate>(delegate));
    AutoPtr<Transcoder::Delegate> strong = transcoder->delegate().get();
    ASSERT_TRUE(strong);
    strong->error("failed");
    EXPECT_EQ(delegate->errors, 1);
    // The strong pointer must be cleared first; otherwise the delegate would survive the release()
    // below and still be reachable.
    strong = nullptr;

    delegate->release();
    EXPECT_FALSE(transcoder->delegate().get()) << "a destroyed delegate is skipped";
}

TEST(Transcoder, DataDefaultsToNoTimeAndNoIndex)
{
    // Overrides segmentData alone, so both answers below come from the base class.
    BareData data;
    EXPECT_EQ(data.timestamp(), 0u);
    EXPECT_EQ(data.segmentIndex(), -1);
}
