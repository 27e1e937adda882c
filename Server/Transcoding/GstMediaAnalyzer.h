// The GStreamer media analyser: "cachedfilesrc" and a Decoder that plugs only the decoders a
// preview needs, sinks on the streams that may deliver the result, dummy segments on the rest,
// and pad probes that collect caps, tags, bit rates and delays into the MediaInfo. Made by
// MediaAnalyzer::create. Callers' threads call analyze/cancel; streaming threads run the
// decoder callbacks, probes and sink callbacks; the GLib main loop runs the bus watch; the
// default AsyncExecutor runs the deletion. `mutex` (shared with the Decoder) guards the state.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/DecodeBinErrorWatch.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/TranscodingMutex.h"

#include <Poco/Event.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// "audio/x-private1-ac3" is AC-3; every other caps name is its own MIME type.
Foundation::String mimeTypeFromCapsName(const Foundation::String& capsName);
// With two or more errors the generic stream error is dropped.
void checkParsingError(Foundation::Set<Foundation::String>& errors);

class GstMediaAnalyzer : public MediaAnalyzer, public Decoder::AutoPlugDelegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.analyzer")

public:
    GstMediaAnalyzer(const Foundation::String& path, bool accurateSeek, bool decodeVideo, Image::Format format);

    Foundation::Future<Result> analyze(double offset, BitrateMode mode) override;
    void analyzeWillTimeOut() override;
    void cancel() override;
    void setLoggingTag(const Logging::Tag& tag) override;
    Logging::Tag getLoggingTag() const;
    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    // Decoder::Delegate and AutoPlugDelegate; called with `mutex` held.
    void durationAvailable(unsigned long durationNs) override;
    void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) override;
    void noMorePads() override;
    void removeElements() override;
    void unknownType(GstPad* pad, GstCaps* caps) override;
    void lastCompressedPad(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;
    GstAutoplugSelectResult autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory) override;
    gboolean autoPlugContinue(GstPad* pad, GstCaps* caps) override;
    gboolean shouldAddPad(GstPad* pad) override;

    // Stream properties and tags.
    Foundation::AutoPtr<Model::MediaInfo::Stream> getStream(const Foundation::String& name, GstCaps* caps);
    bool processStream(GstPad* pad, GstCaps* caps);
    void processVideoStream(Foundation::AutoPtr<Model::MediaInfo::Stream> stream, GstCaps* caps);
    void processAudioStream(Foundation::AutoPtr<Model::MediaInfo::Stream> stream, GstCaps* caps);
    // list must be writable; the tags read are removed from it (all of them by the end).
    void processTagList(GstTagList* list, GstPad* pad);
    void setTagString(GstTagList* list, const Foundation::String& tag, Model::PropertyContainer& container,
                      const Foundation::String& property, bool overwrite);
    void setTagUInt(GstTagList* list, const Foundation::String& tag, Model::PropertyContainer& container,
                    const Foundation::String& property, bool overwrite);
    void setTagDate(GstTagList* list, const Foundation::String& tag, Model::PropertyContainer& container,
                    const Foundation::String& property, bool overwrite);
    void setTagDateTime(GstTagList* list, const Foundation::String& tag, Model::PropertyContainer& container,
                        const Foundation::String& property, bool overwrite);
    void setTagSample(GstTagList* list, const Foundation::String& tag, Model::PropertyContainer& container,
                      const Foundation::String& property, const Foundation::String& hashProperty, bool overwrite);
    void fixLanguage(Foundation::AutoPtr<Model::MediaInfo::Stream> stream);

    // For tests: the MediaInfo being filled (read it only once a result was delivered).
    Foundation::AutoPtr<Model::MediaInfo> currentMediaInfo() const { return mediaInfo; }

protected:
    void deleteInstance() override;
    ~GstMediaAnalyzer() override;

private:
    class VideoSinkSegment;
    class GenericSinkSegment;
    class DummySegment;

    // Application-sink callbacks.
    static GstFlowReturn newVideoSample(GstAppSink* appSink, gpointer self);
    static GstFlowReturn newGenericPreroll(GstAppSink* appSink, gpointer self);
    static GstFlowReturn newSample(GstAppSink* appSink, gpointer self);
    static void appSinkEOS(GstAppSink* appSink, gpointer self);
    GstFlowReturn onNewVideoSample(GstAppSink* appSink);
    GstFlowReturn onNewGenericPreroll(GstAppSink* appSink);

    // Pad probes.
    static GstPadProbeReturn missingTimestampsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn dropVideoProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn videoDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn tagProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn countProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn dataDelayProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn dropGapProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void addProbe(GstPad* pad, GstPadProbeCallback probe, bool eventsOnly = false);

    static gboolean busCall(GstBus* bus, GstMessage* message, gpointer self);
    void handleBusMessage(GstMessage* message);

    // decodebin drops the errors an element posts while it brings the element up; when the
    // element stays (a demuxer that found nothing to play), the analysis would wait for ever.
    // Such errors are caught on decodebin's own bus and handled once it has kept the element.
    void watchSwallowedErrors();

    // `mutex` held.
    void eos(bool fromResultSink);
    void sendResultAndRelease();
    void moveResultSinkAside();
    void setResult(const BufferImage& image, double time);
    // Records the held missing-plug-in errors as parsing errors unless a missing plug-in explains them.
    void settleHeldPluginErrors();
    // Ends the analysis when a held missing-plug-in error, a marked missing plug-in and no sink meet.
    void answerIfNothingIsLeftToAnalyse();
    // Asks the exposed pads for the duration once more where none was known when they came.
    void checkDurationOfExposedPads();
    // Takes `countLock`, then `mutex`; call without either.
    void sendResultIfEnoughAudioBuffers();
    void doDeleteInstance(bool quick);

    const bool accurateSeek;
    const bool decodeVideo;
    GstAppSink* resultAppSink;
    gulong videoDelayProbeId;
    GstClockTime videoDelay;
    bool seenDemuxer;
    bool cancelled;
    const Foundation::String path;
    Foundation::AutoPtr<Decoder> decoder;
    GstPipeline* pipeline;
    Foundation::AutoPtr<StraightPipelineSegment> resultSink;
    bool resultSinkIsVideo;
    Foundation::List<Foundation::AutoPtr<StraightPipelineSegment>> dummySegments;
    Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
    Foundation::Future<Result> future;
    GstElement* source;
    TranscodingMutex mutex; // guards every field here except the three under countLock
    bool videoCaptured;
    int videoSampleCount;
    double offset;
    Foundation::Set<Foundation::String> trustedBitrateStreams;   // countLock
    Foundation::Map<Foundation::String, int> audioBufferCounts;  // countLock
    int requiredAudioBuffers;                                    // countLock
    mutable Foundation::SpinLock countLock;
    Foundation::Set<Foundation::String> loggedPads;
    // Codec-not-found and missing-plug-in errors, held until a missing plug-in explains them or the
    // analysis ends.
    Foundation::List<Foundation::String> heldPluginErrors;
    bool resultSent;
    const Image::Format imageFormat;
    Logging::Tag loggingTag;
    Foundation::AutoPtr<MediaAnalyzer> selfReference;
    std::shared_ptr<DecodeBinErrorWatch> errorWatch;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
