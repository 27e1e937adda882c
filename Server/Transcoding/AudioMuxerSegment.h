// The packed-audio stage: one audio branch's elementary stream (ADTS AAC, MP3, AC-3) passed
// through, each media segment opened by an ID3 tag with the transport-stream time of its first
// sample. Built on the transcoder's thread; output handled on the application sink's thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"

#include <gst/app/gstappsink.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class AudioMuxerSegment : public LiveMuxerSegment
{
public:
    // A sample whose first bytes in a media segment follow the timestamp tag.
    class AudioData : public SampleData
    {
    public:
        using SampleData::SampleData;
        Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const override;
        // Lends the buffer except where the tag goes before it.
        void readSegmentData(bool first,
                             const std::function<void(const unsigned char*, std::size_t)>& read) const override;
    };

    // Throws Poco::IllegalStateException unless the muxer has exactly one branch.
    AudioMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                      const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                      Poco::UInt64 initialSeekTime);
    ~AudioMuxerSegment() override;

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;

    // The 74-byte ID3v2.4 tag whose private frame carries the transport-stream time of a
    // sample at this stream time (nanoseconds).
    static Foundation::Vector<unsigned char> timestampTag(Poco::UInt64 streamTime);

protected:
    void handleSample(GstSample* sample) override;

    GstElement* appSink = nullptr;
    GstElement* capsFilter = nullptr;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
