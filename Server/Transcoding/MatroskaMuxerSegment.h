// The progressive stage: video, audio and subtitle branches into one streamable Matroska stream
// through "matroskamux". Where the installed muxer lacks "use-stream-time" or "force-duration",
// the segment provides them itself: segment events are re-based so running time equals stream
// time, and the media duration is written into the header's Segment Info. Every audio block
// leaves marked key, which the muxer does for video blocks only. Built on the transcoder's
// thread; output handled on the application sink's thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/MatroskaAudioKeyMarker.h"
#include "Server/Transcoding/TranscodeStatistics.h"
#include "Server/Transcoding/TranscodingQuirks.h"

#include <gst/app/gstappsink.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class MatroskaMuxerSegment : public LiveMuxerSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.matroskamuxer")

public:
    MatroskaMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                         const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                         Poco::UInt64 initialSeekTime, const TranscodingQuirks& quirks);
    ~MatroskaMuxerSegment() override;

    // "video_%u", "audio_%u" or "subtitle_%u" by the caps' name; null for other caps.
    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    void unlinkElements() override;
    void printStatistics();

    // The media duration in nanoseconds (all ones = unknown), written into the stream's header
    // when the muxer cannot; set by the live transcoder whenever it becomes known.
    void setDuration(Poco::UInt64 duration);
    Poco::UInt64 getDuration() const;

    // Inserts an EBML Duration (milliseconds, 8-byte float) into the first Segment Info with an
    // 8-byte size found in bytes; false when there is none.
    static bool insertDuration(Foundation::Vector<unsigned char>& bytes, double milliseconds);

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

protected:
    void handleSample(GstSample* sample) override;

    static GstPadProbeReturn _streamTimeProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn _headerProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstPadProbeReturn headerProbe(GstPadProbeInfo* info);
    static GstPadProbeReturn _keyFlagProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstPadProbeReturn keyFlagProbe(GstPadProbeInfo* info);
    // The buffer with its audio blocks marked key (the same one when none needed it).
    GstBuffer* markAudioKeyFlags(GstBuffer* buffer);

    GstElement* muxerElement = nullptr;
    GstElement* appSink = nullptr;
    TranscodeStatistics statistics;
    Poco::Timestamp::TimeVal lastStatisticsTime;
    Poco::Int32 statisticsCount = 0;

private:
    bool streamTimeByProbe = false;
    std::atomic<Poco::UInt64> duration;
    bool headerDone = false; // streaming thread only
    MatroskaAudioKeyMarker keyMarker; // streaming thread only
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
