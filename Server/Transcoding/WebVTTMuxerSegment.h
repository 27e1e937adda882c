// The subtitle stage of the regular live topology: collects WebVTT cues and cuts them into the
// topology's numbered media segments, each a complete WebVTT document mapped to the transport
// streams' time base, trailing the main stream. Cues and gaps arrive
// on the subtitle branch's thread, the main stream's progress on another; the segmenter is
// guarded by the pipeline's TranscodingMutex.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/SegmentBoundaries.h"

#include <gst/app/gstappsink.h>

#include <ostream>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class WebVTTMuxerSegment : public LiveMuxerSegment
{
public:
    struct Entry
    {
        Poco::UInt64 start = 0;    // stream time, nanoseconds
        Poco::UInt64 duration = 0; // nanoseconds
        Foundation::String text;   // settings line, newline, payload
    };

    // One media segment under its own number.
    class StringData : public Transcoder::Delegate::Data
    {
    public:
        StringData(const Foundation::String& text, Poco::Int32 index);
        Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const override;
        Poco::Int32 segmentIndex() const override { return index; }

        Foundation::String text;
        Poco::Int32 index;
    };

    // Throws Poco::IllegalStateException unless the muxer has exactly one branch and the seek
    // time is known.
    WebVTTMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                       const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                       Poco::UInt64 initialSeekTime);
    ~WebVTTMuxerSegment() override;

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    GstPadProbeReturn eventProbe(GstPad* pad, GstPadProbeInfo* info);
    void eos(GstAppSink* sink);
    // Cuts every media segment t has passed. The caller holds the TranscodingMutex, which is
    // released while a finished segment goes to the delegate.
    void updateTime(Poco::UInt64 t);
    // The cues of one segment; its time is the topology's boundaries, or the grid of
    // segmentDuration where the muxer has none.
    void renderEntries(std::ostream& out, const Foundation::List<Entry>& entries, Poco::Int32 segmentNumber,
                       Poco::UInt64 segmentDuration);
    static Foundation::String renderTime(Poco::UInt64 t);
    // Called with the TranscodingMutex held.
    void onPipelineDidAdvance(Poco::UInt64 position) override;

    // The media duration in nanoseconds (all ones = unknown); set by the live transcoder under
    // the TranscodingMutex.
    Poco::UInt64 duration;

protected:
    void handleSample(GstSample* sample) override;
    // Files a cue and advances to its time; takes the TranscodingMutex.
    void collect(const Entry& entry, Poco::UInt64 cueTime);
    Poco::UInt64 segmentDurationNs() const;
    // The topology's last segment number; -1 when the topology has no duration.
    Poco::Int32 lastSegmentNumber() const;

    static GstPadProbeReturn _eventProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static void _eos(GstAppSink* sink, gpointer self);

    // Where the topology's segments begin; set at construction.
    SegmentBoundaries boundaries;
    // Guarded by the TranscodingMutex:
    Poco::UInt64 lastTime;
    Poco::Int32 currentSegment;
    Foundation::List<Entry> entries;
    bool eosReceived = false;
    // Set while one caller delivers cut segments with the mutex released; others only raise
    // lastTime, which the cutter reads again before it stops.
    bool cutting = false;

    GstSegment segment; // the subtitle branch's thread only
    GstElement* capsFilter = nullptr;
    GstElement* appSink = nullptr;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
