// The GStreamer machinery every transcoder shares: the decoder's delegate that builds one branch
// segment per decoder output and links it to the muxer segment of its topology muxer (made on
// first use by the subclass), the bus watch that turns pipeline errors into one readable text,
// and the tear-down that runs on a worker once the last reference is gone. Subclasses create the
// pipeline, its source, the bus watch (addBusWatch) and the decoder.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/DecodeBinErrorWatch.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/PipelineSegments.h"
#include "Server/Transcoding/Topology.h"
#include "Server/Transcoding/TranscodingMutex.h"
#include "Server/Transcoding/TranscodingOptions.h"
#include "Server/Transcoding/TranscodingQuirks.h"

#include <Poco/Event.h>

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class BaseGstTranscoder : public virtual Foundation::RefCountedObjectWithDeleteEvent, public Decoder::Delegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.transcoder")

public:
    BaseGstTranscoder(const Foundation::AutoPtr<Topology>& topology, const TranscodingOptions& options);

    // Decoder::Delegate; every call but durationAvailable comes with transcodingMutex held.
    void durationAvailable(unsigned long duration) override;
    void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) override;
    void noMorePads() override;
    void removeElements() override;
    void unknownType(GstPad* pad, GstCaps* caps) override;
    void lastCompressedPad(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;

    virtual Foundation::AutoPtr<BranchPipelineSegment> newVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) = 0;
    virtual Foundation::AutoPtr<BranchPipelineSegment> newAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) = 0;
    // May return null: the branch then tries the next muxer that lists it.
    virtual Foundation::AutoPtr<MuxerSegment> newMuxerSegment(Foundation::AutoPtr<Topology::Muxer> muxer) = 0;
    // An end-of-stream message reached the bus (GLib main loop).
    virtual void busEOS();
    // A pipeline error as one readable text (GLib main loop); called once per error message.
    virtual void onError(const Foundation::String& text);
    // Hands cleanup to a worker once no bus callback can run any more; returns at once.
    void deleteInstance() override;
    // The tear-down: stops the pipeline, takes every segment down and deletes the transcoder.
    // Runs on a worker, never on the GLib main loop; finishes also when no thread runs that loop.
    virtual void cleanup();
    ~BaseGstTranscoder() override;

    // The bus watch; false (the watch goes) once the transcoder is being destroyed.
    bool busCall(GstBus* bus, GstMessage* message);
    static gboolean _busCall(GstBus* bus, GstMessage* message, gpointer self);

    // Called with transcodingMutex held.
    void linkBranchToMuxer(Foundation::AutoPtr<BranchPipelineSegment> segment, GstCaps* caps);
    // Called with transcodingMutex held; releases it while the flush events travel.
    void flushSegments();

    // The pipeline's tag; empty while there is no pipeline.
    Logging::Tag getLoggingTag() const;
    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    // The text an error message gives: its own message and/or the sentence naming the missing
    // codecs (whose short names, joined by ", ", land in codecList). Empty for an error that is
    // no error to the user.
    static Foundation::String errorText(const GError* error, const Foundation::Set<Foundation::String>& missingCodecs,
                                        Foundation::String& codecList);

protected:
    // Watches the pipeline's bus with busCall; the watch's user data is this base, which the
    // tear-down uses to find and remove it.
    void addBusWatch();
    // Hands the errors decodebin holds back from an element it keeps to handleError; after
    // the decoder is made.
    void watchSwallowedErrors();

    Foundation::List<Foundation::AutoPtr<BranchPipelineSegment>> branchSegments;
    Foundation::List<Foundation::AutoPtr<SubtitleRenderSegment>> subtitleRenderSegments;
    Foundation::List<Foundation::AutoPtr<MuxerSegment>> muxerSegments;
    TranscodingMutex transcodingMutex;
    Foundation::AutoPtr<Decoder> decoder;
    GstElement* pipeline;
    std::shared_ptr<DecodeBinErrorWatch> errorWatch;
    Foundation::AutoPtr<Topology> topology;
    Poco::Event mainContextEvent;
    TranscodingOptions options;
    TranscodingQuirks quirks;

private:
    BaseGstTranscoder(const BaseGstTranscoder&) = delete;
    BaseGstTranscoder& operator=(const BaseGstTranscoder&) = delete;

    Foundation::AutoPtr<BranchPipelineSegment> segmentForPad(GstPad* pad, GstCaps* caps, const Foundation::String& capsName,
                                                             const Foundation::AutoPtr<Topology::Branch>& branch);
    void handleError(GstMessage* message);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
