// The subtitle stage of the progressive topology: one continuous WebVTT text, written cue by
// cue beside the Matroska stream. Cues arrive on the subtitle branch's streaming thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/TranscodingQuirks.h"

#include <gst/app/gstappsink.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SimpleWebVTTMuxerSegment : public LiveMuxerSegment
{
public:
    // The text of one cue; handed over once: a second segmentData returns no bytes.
    class SubtitleData : public Transcoder::Delegate::Data
    {
    public:
        explicit SubtitleData(Foundation::Vector<unsigned char> bytes);
        Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const override;

        mutable Foundation::Vector<unsigned char> bytes;
    };

    // Throws Poco::IllegalStateException unless the muxer has exactly one branch.
    SimpleWebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                             const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                             Poco::UInt64 initialSeekTime, const TranscodingQuirks& quirks);
    ~SimpleWebVTTMuxerSegment() override;

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;

protected:
    void handleSample(GstSample* sample) override;

    GstElement* capsFilter = nullptr;
    GstElement* appSink = nullptr;
    Poco::Int32 sampleCount = 1; // the application sink's thread only
    TranscodingQuirks quirks;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
