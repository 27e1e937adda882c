// The GStreamer video snapshot: "cachedfilesrc", a Decoder that decodes only the video, and a
// sink segment ("videoconvert", caps, "appsink") whose prerolls answer the requests. Made by
// VideoSnapshot::create. transcodingMutex (shared with the Decoder) guards its state; see
// VideoSnapshot for the threads.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/TranscodingMutex.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// With two bases, a pointer to one of them need not equal the address of the whole object, so the
// gpointer self of the static callbacks has to be cast back to exactly the type it was made from.
class GstVideoSnapshot : public Decoder::AutoPlugDelegate, public VideoSnapshot
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.snapshot")

public:
    GstVideoSnapshot(VideoSnapshot::Delegate* delegate, const Foundation::String& path, bool accurate,
                     bool fixAspectRatio, Image::Format format);

    void getSnapshot(double seconds) override;
    void cancel() override;
    void setLoggingTag(const Logging::Tag& tag) override;
    Logging::Tag tavr_getLoggingTag() const;

    // Decoder callbacks, made with transcodingMutex held.
    void durationAvailable(unsigned long) override {}
    // branch arrives by value, so this call holds its own reference to it for as long as it runs.
    void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) override;
    void noMorePads() override {}
    void removeElements() override {}
    void unknownType(GstPad*, GstCaps*) override {}
    void lastCompressedPad(GstPad*, Foundation::AutoPtr<Topology::Stream>) override {}
    GstAutoplugSelectResult autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory) override;
    // Follows decodebin's autoplug-continue, where FALSE ends the plugging at this pad and exposes
    // it with the caps it has.
    gboolean autoPlugContinue(GstPad* pad, GstCaps* caps) override;
    gboolean shouldAddPad(GstPad* pad) override;

protected:
    void deleteInstance() override;
    // Protected, so code outside can neither delete the object directly nor place it on the stack.
    ~GstVideoSnapshot() override;

private:
    class SinkSegment;

    // Without the lock.
    bool sendSeekEvent(GstClockTime time);
    // A flushing seek can wait for a streaming thread, and that thread may itself be waiting for
    // transcodingMutex, so holding the lock here could deadlock. The target comes as an argument
    // because pendingSeekTime may be read only under the lock.
    void seekPending(GstClockTime time);

    // GStreamer takes plain C function pointers, hence the static functions with the object as
    // self. appsink calls this one on a streaming thread, and a result other than GST_FLOW_OK
    // travels upstream.
    static GstFlowReturn onNewPreroll(GstAppSink* appSink, gpointer self);
    static void onEos(GstAppSink* appSink, gpointer self);
    // Has the signature of a GstBusFunc, for which returning FALSE removes the bus watch.
    static gboolean busCall(GstBus* bus, GstMessage* message, gpointer self);
    // The result of a pad probe decides what becomes of the item: GST_PAD_PROBE_DROP discards it,
    // GST_PAD_PROBE_OK lets it pass, GST_PAD_PROBE_REMOVE takes the probe off the pad.
    static GstPadProbeReturn dropProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn gapDropProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn bufferDropProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstFlowReturn newPreroll(GstAppSink* appSink);
    void eos();
    void handleBusMessage(GstMessage* message);

    VideoSnapshot::Delegate* delegate;
    VideoSnapshot::Delegate* activeDelegate;
    const bool accurate;
    const bool fixAspectRatio;
    GstPipeline* pipeline;
    GstElement* source;
    Foundation::AutoPtr<Decoder> decoder;
    TranscodingMutex transcodingMutex; // guards every field of this object
    const Foundation::String path;
    const Image::Format format;
    Logging::Tag loggingTag;
    Foundation::AutoPtr<StraightPipelineSegment> sinkSegment;
    GstClockTime videoDelay;
    // The trailing underscore keeps this field apart from the static callback videoDelayProbe.
    gulong videoDelayProbe_;
    bool keyFrameSeen;
    bool demuxerSeen;
    int droppedDeltaUnits;
    bool prerolling;
    GstClockTime pendingSeekTime;
    std::uint64_t pendingPerformId;
    int weakKeyframeDrops;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
