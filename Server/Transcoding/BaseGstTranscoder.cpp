/*
 * Wires a decoder's streams into a GStreamer pipeline, listens for its errors and takes it down
 * again. For a pad the decoder adds, padAdded picks a branch segment by caps and profile and links
 * it to the muxer segment that serves the same topology branch. Bus errors and those the decoding
 * bin held back meet in handleError, which ends in onError. flushSegments and removeElements must
 * be entered with transcodingMutex held, since they give it up while they work. Tear-down runs
 * from deleteInstance to cleanup, which deletes the object.
 */
#include "Server/Transcoding/BaseGstTranscoder.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Subtitles/SubtitleTypes.h"
#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/DeferredDeletion.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoSegment.h"

#include <Poco/ScopedUnlock.h>

#include <chrono>
#include <cstring>
#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

typedef Poco::ScopedLock<TranscodingMutex> Lock;
// Gives the mutex up for a scope and takes it again at the end, so it belongs only where the mutex
// is already held.
typedef Poco::ScopedUnlock<TranscodingMutex> Unlock;

const char* const IGNORED_ERROR = "error: Failed writing output data to stream";
// Holds the main loop only when decodebin meets a dead end it sends no "unknown-type" for.
const std::chrono::milliseconds MISSING_CODEC_WAIT(3000);

// The lock a segment keeps its srcPad under and the topology muxer a muxer segment serves are
// protected members; these views read them without widening the segments' interfaces.
struct SegmentView : BasePipelineSegment
{
    // Naming the member through the derived view passes the access check, yet the resulting
    // pointer to member applies to a plain BasePipelineSegment. No cast is needed, and no view
    // object is ever made.
    static Poco::Mutex& mutexOf(BasePipelineSegment& segment) { return segment.*(&SegmentView::mutex); }
};

struct MuxerView : MuxerSegment
{
    static AutoPtr<Topology::Muxer> muxerOf(MuxerSegment& segment) { return segment.*(&MuxerView::topologyMuxer); }
};

} // namespace

// The pipeline starts out null, and addBusWatch, watchSwallowedErrors and getLoggingTag accept
// that state.
BaseGstTranscoder::BaseGstTranscoder(const AutoPtr<Topology>& topology_, const TranscodingOptions& options_)
    : pipeline(nullptr)
    , topology(topology_)
    , mainContextEvent(Poco::Event::EVENT_AUTORESET)
    , options(options_)
{
}

BaseGstTranscoder::~BaseGstTranscoder()
{
    // cleanup has normally taken everything down; this is the path of a transcoder that never
    // went through deleteInstance (an exception in a subclass constructor).
    if (errorWatch)
        errorWatch->detach();
    // Callbacks are cut off before the pipeline stops, so that none reaches an object whose
    // subclass part is already gone. After cleanup the decoder and the pipeline are null and these
    // steps fall away, but errorWatch is detached a second time and has to bear that.
    if (decoder)
        decoder->clearDelegate();
    if (pipeline)
    {
        GstUtils::stopPipeline(pipeline);
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
}

void BaseGstTranscoder::addBusWatch()
{
    if (!pipeline)
        return;
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // The pointer travels as void*, so it must have exactly the type that _busCall casts back to.
    // cleanup hands the same pointer to removeSources. The bus reference taken above can go at
    // once, because the watch holds its own.
    gst_bus_add_watch(bus, &BaseGstTranscoder::_busCall, static_cast<BaseGstTranscoder*>(this));
    gst_object_unref(bus);
}

// Needs the pipeline and the decoder's bin to exist already; called earlier, it installs nothing.
void BaseGstTranscoder::watchSwallowedErrors()
{
    if (!pipeline || !decoder || !decoder->decodeBin)
        return;
    BaseGstTranscoder* self = this;
    // The tear-down detaches the watch and then waits for a pass of the main loop, so self is
    // still there for a hand-over that has begun.
    auto handOver = [self](GstMessage* message) {
        // If retain refuses, the message is dropped without touching the object further. Otherwise
        // keep holds the object until handleError is through.
        if (!self->retain())
            return;
        AutoPtr<BaseGstTranscoder> keep(self);
        try
        {
            TAVR_STATIC_INFO("Handling an error the decoding bin held back");
            self->handleError(message);
        }
        catch (const std::exception& e)
        {
            TAVR_STATIC_ERROR("Unexpected exception handling a held-back error: %s", e.what());
        }
    };
    errorWatch = DecodeBinErrorWatch::install(GST_PIPELINE(pipeline), GST_BIN(decoder->decodeBin), handOver);
}

Logging::Tag BaseGstTranscoder::getLoggingTag() const
{
    if (pipeline)
        return GstUtils::getLoggingTag(GST_OBJECT(pipeline));
    return Logging::Tag();
}

// --- Decoder::Delegate

void BaseGstTranscoder::durationAvailable(unsigned long)
{
}

// Nothing waits for this signal here, since padAdded links each branch to its muxer as soon as its
// pad arrives.
void BaseGstTranscoder::noMorePads()
{
}

void BaseGstTranscoder::unknownType(GstPad*, GstCaps*)
{
}

void BaseGstTranscoder::lastCompressedPad(GstPad*, AutoPtr<Topology::Stream>)
{
}

// Logs the pad, then builds and links its segment. The caps may be null when the pad has none yet.
// The reference taken here is lent to the helpers and released at the end, or in the catch block
// before the exception goes on.
void BaseGstTranscoder::padAdded(GstPad* pad, AutoPtr<Topology::Branch> branch)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const String capsName = GstUtils::getCapsName(caps);
    const String streamName = GstUtils::getStreamName(pad);
    const String capsText = GstUtils::capsToStringDebug(caps);
    if (Subtitles::isSubtitleType(capsName))
    {
        TAVR_INFO("Added subtitle pad %s", capsText.c_str());
    }
    else
    {
        GstElement* decoderElement = GstUtils::getDecoder(pad);
        String decoderName = "No Decoder";
        String objectName;
        if (decoderElement)
        {
            GstElementFactory* factory = gst_element_get_factory(decoderElement);
            const gchar* longName = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME) : nullptr;
            if (longName)
                decoderName = longName;
            gchar* name = gst_object_get_name(GST_OBJECT(decoderElement));
            objectName = name ? name : "";
            g_free(name);
        }
        else
        {
            // Without a decoder the log names the element that owns the pad. The lookup returns a
            // reference of its own, which is dropped below.
            GstElement* parentElement = gst_pad_get_parent_element(pad);
            if (parentElement)
            {
                gchar* name = gst_object_get_name(GST_OBJECT(parentElement));
                objectName = name ? name : "";
                g_free(name);
                gst_object_unref(parentElement);
            }
        }
        TAVR_INFO("Added pad %s - %s (%s), %s", streamName.c_str(), decoderName.c_str(), objectName.c_str(),
                  capsText.c_str());
    }

    try
    {
        // A null segment means that the pad's type or profile is not handled: the pad is left
        // unlinked and nothing is recorded for it.
        AutoPtr<BranchPipelineSegment> segment = segmentForPad(pad, caps, capsName, branch);
        if (segment)
        {
            // Listed before it is linked, so that removeElements still finds the segment if
            // linking throws.
            branchSegments->push_back(segment);
            linkBranchToMuxer(segment, caps);
        }
    }
    catch (...)
    {
        if (caps)
            gst_caps_unref(caps);
        throw;
    }
    if (caps)
        gst_caps_unref(caps);
}

// Chooses by caps name first and by profile second. The two raw formats are matched by exact name
// before isVideo and isAudio are asked, which leaves those with the streams that arrive still
// compressed.
AutoPtr<BranchPipelineSegment> BaseGstTranscoder::segmentForPad(GstPad* pad, GstCaps* caps, const String& capsName,
                                                                const AutoPtr<Topology::Branch>& branch)
{
    GstBin* bin = GST_BIN(pipeline);
    AutoPtr<Profile> profile = branch ? branch->profile : AutoPtr<Profile>();

    if (Subtitles::isSupportedType(capsName))
    {
        AutoPtr<Topology::SubtitleRenderBranch> renderBranch = branch.cast<Topology::SubtitleRenderBranch>();
        if (renderBranch)
        {
            AutoPtr<SubtitleRenderSegment> render;
            for (AutoPtr<SubtitleRenderSegment>& existing : subtitleRenderSegments)
            {
                // Branches are compared by identity. A further pad of the same subtitle branch is
                // connected to the renderer it already has instead of getting a second one.
                if (existing->branch.get() == branch.get())
                {
                    existing->connect(pad);
                    render = existing;
                }
            }
            if (!render)
            {
                render = AutoPtr<SubtitleRenderSegment>(new SubtitleRenderSegment(bin, pad, branch, options));
                subtitleRenderSegments->push_back(render);
            }
            // Video and subtitle pads can arrive in either order. This loop covers a video segment
            // that already exists; the one in the raw video case below covers renderers that came
            // first.
            for (AutoPtr<BranchPipelineSegment>& segment : branchSegments)
            {
                AutoPtr<VideoSegment> video = segment.cast<VideoSegment>();
                if (video && video->branch.get() == renderBranch->videoBranch().get())
                    video->linkSubtitleSegment(render);
            }
            return render;
        }
        if (profile.cast<SubtitlePassthroughProfile>())
            return AutoPtr<BranchPipelineSegment>(new SubtitlePassthroughSegment(bin, pad, branch, options));
        return AutoPtr<BranchPipelineSegment>();
    }
    if (capsName == "video/x-raw")
    {
        if (profile.cast<VideoIFrameProfile>())
            return AutoPtr<BranchPipelineSegment>(new VideoIFrameSegment(bin, pad, branch, options));
        AutoPtr<VideoSegment> video(new VideoSegment(bin, pad, branch, options, quirks));
        for (AutoPtr<SubtitleRenderSegment>& render : subtitleRenderSegments)
        {
            AutoPtr<Topology::SubtitleRenderBranch> renderBranch = render->branch.cast<Topology::SubtitleRenderBranch>();
            if (renderBranch && renderBranch->videoBranch().get() == branch.get())
            {
                video->linkSubtitleSegment(render);
                break;
            }
        }
        return video;
    }
    if (capsName == "audio/x-raw")
        return AutoPtr<BranchPipelineSegment>(new AudioSegment(bin, pad, branch, options));
    if (GstUtils::isVideo(capsName))
    {
        if (profile.cast<VideoIFramePassthroughProfile>())
            return AutoPtr<BranchPipelineSegment>(new VideoIFramePassthroughSegment(bin, pad, branch, options));
        return newVideoPassthroughSegment(bin, pad, caps, branch);
    }
    if (GstUtils::isAudio(capsName))
        return newAudioPassthroughSegment(bin, pad, caps, branch);
    return AutoPtr<BranchPipelineSegment>();
}

// Finds the muxer segment by way of the topology muxer that lists the branch. If one muxer lists a
// video and an audio branch, the first of them to arrive creates the segment and the second finds
// it in muxerSegments.
void BaseGstTranscoder::linkBranchToMuxer(AutoPtr<BranchPipelineSegment> segment, GstCaps* caps)
{
    auto listsBranch = [&segment](const AutoPtr<Topology::Muxer>& muxer) {
        if (!muxer)
            return false;
        for (const AutoPtr<Topology::Branch>& candidate : muxer->branches)
        {
            if (candidate.get() == segment->branch.get())
                return true;
        }
        return false;
    };

    AutoPtr<MuxerSegment> muxerSegment;
    for (AutoPtr<MuxerSegment>& existing : muxerSegments)
    {
        if (listsBranch(MuxerView::muxerOf(*existing)))
        {
            muxerSegment = existing;
            break;
        }
    }
    if (!muxerSegment && topology)
    {
        for (const AutoPtr<Topology::Muxer>& muxer : topology->muxers)
        {
            if (!listsBranch(muxer))
                continue;
            // May give null, in which case the search goes on with the next muxer that lists the
            // branch.
            muxerSegment = newMuxerSegment(muxer);
            if (muxerSegment)
            {
                muxerSegments->push_back(muxerSegment);
                break;
            }
        }
    }
    if (!muxerSegment)
        return;

    // The pad is read under the segment's own lock and given an extra reference, so it stays valid
    // through connect, which runs after that lock is released. Without a source pad nothing is
    // connected.
    GstPad* srcPad = nullptr;
    {
        Poco::Mutex::ScopedLock lock(SegmentView::mutexOf(*segment));
        srcPad = segment->srcPad;
        if (srcPad)
            gst_object_ref(srcPad);
    }
    if (!srcPad)
        return;
    muxerSegment->connect(srcPad, caps);
    gst_object_unref(srcPad);
}

// Lets streaming threads that are blocked downstream of a segment return, so that stopping their
// elements does not hang. The list is taken while transcodingMutex is still held, because the loop
// runs without it.
void BaseGstTranscoder::flushSegments()
{
    Foundation::List<AutoPtr<BranchPipelineSegment>> segments = branchSegments;
    Unlock unlock(transcodingMutex);
    for (AutoPtr<BranchPipelineSegment>& segment : segments)
    {
        // With the mutex given up, a segment may be on its way out on another thread. One that
        // cannot be retained is skipped, and the others are held while events pass through them.
        if (!segment || !segment->retain())
            continue;
        AutoPtr<BranchPipelineSegment> held(segment.get());
        bool hasSrcPad;
        {
            Poco::Mutex::ScopedLock lock(SegmentView::mutexOf(*held));
            hasSrcPad = held->srcPad != nullptr;
        }
        if (!hasSrcPad)
            continue;
        // Flush-start makes blocked pushes return and refuses data, and flush-stop opens the pads
        // again. FALSE leaves the running time as it was. Both go out after the segment's lock has
        // been released.
        held->pushEvent(gst_event_new_flush_start());
        held->pushEvent(gst_event_new_flush_stop(FALSE));
    }
}

// Call with transcodingMutex held; it is given up on the way and held again on return. Swapping
// the members with empty lists means that other threads see no half-destroyed segments meanwhile.
void BaseGstTranscoder::removeElements()
{
    TAVR_INFO("Removing elements");
    flushSegments();
    // Destroying a segment takes its elements out of the pipeline; do it outside the lists.
    Foundation::List<AutoPtr<MuxerSegment>> muxers;
    muxers.swap(muxerSegments);
    Foundation::List<AutoPtr<BranchPipelineSegment>> branches;
    branches.swap(branchSegments);
    // A segment going down stops its elements, which waits for streaming threads that may be
    // waiting for this lock to deliver their last sample.
    Unlock unlock(transcodingMutex);
    // The explicit clears are needed: locals are destroyed in reverse order, so unlock would take
    // the mutex back before the two lists let go of their segments. Muxer segments go first, then
    // the branches that feed them.
    muxers->clear();
    branches->clear();
}

// --- Bus

void BaseGstTranscoder::busEOS()
{
}

void BaseGstTranscoder::onError(const String&)
{
}

gboolean BaseGstTranscoder::_busCall(GstBus* bus, GstMessage* message, gpointer self)
{
    return static_cast<BaseGstTranscoder*>(self)->busCall(bus, message) ? TRUE : FALSE;
}

// Returning false makes GLib remove the watch, which happens only when the object can no longer be
// retained. After a caught exception the watch stays, and the exception itself must not unwind
// through GLib's C frames.
bool BaseGstTranscoder::busCall(GstBus*, GstMessage* message)
{
    if (!retain())
        return false;
    AutoPtr<BaseGstTranscoder> keep(this);
    try
    {
        GstObject* src = GST_MESSAGE_SRC(message);
        // State changes are left out because their own case below logs them with the old and new
        // state.
        if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STATE_CHANGED)
        {
            TAVR_TRACE("Received Bus Message '%s' from %s", GST_MESSAGE_TYPE_NAME(message),
                       src ? GST_OBJECT_NAME(src) : "(NULL)");
        }
        switch (GST_MESSAGE_TYPE(message))
        {
        case GST_MESSAGE_EOS:
            busEOS();
            break;
        case GST_MESSAGE_ERROR:
            handleError(message);
            break;
        case GST_MESSAGE_WARNING:
        {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_warning(message, &error, &debug);
            TAVR_WARNING("Received warning message: %s (%s)", error ? error->message : "",
                         debug ? debug : "");
            if (error)
                g_error_free(error);
            g_free(debug);
            break;
        }
        case GST_MESSAGE_STATE_CHANGED:
        {
            GstState oldState, newState;
            gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
            TAVR_TRACE("Element: %s (%lu) changes state from %i to %i", src ? GST_OBJECT_NAME(src) : "(NULL)",
                       (unsigned long)(uintptr_t)src, int(oldState), int(newState));
            break;
        }
        default:
            break;
        }
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.what());
    }
    return true;
}

// Builds the text for the user and, through codecList, the bare comma-separated codec names for
// reporting. codecList is emptied first, so it holds nothing of an earlier call. Caps that cannot
// be parsed are left out of it.
String BaseGstTranscoder::errorText(const GError* error, const Foundation::Set<String>& missingCodecs, String& codecList)
{
    codecList = String();
    const String message = (error && error->message) ? error->message : "";
    for (const String& capsText : missingCodecs)
    {
        GstCaps* caps = gst_caps_from_string(capsText.c_str());
        if (!caps)
            continue;
        const String shortName = GstUtils::getShortCodecDescription(GstUtils::getLongCodecDescription(caps));
        gst_caps_unref(caps);
        if (!codecList.empty())
            codecList += ", ";
        codecList += shortName;
    }

    String text = message;
    // When codecs are missing, GStreamer's own text is kept only if it says more than that. A
    // stream error for failed decoding stays and the codec sentence follows on a new line, while a
    // missing plug-in or a resource error is replaced by that sentence.
    if (!missingCodecs.empty() && error)
    {
        const bool informativeStreamError = error->domain == GST_STREAM_ERROR &&
                                            error->code != GST_STREAM_ERROR_CODEC_NOT_FOUND &&
                                            error->code != GST_STREAM_ERROR_FAILED;
        const bool informativeCoreError = error->domain == GST_CORE_ERROR && error->code != GST_CORE_ERROR_MISSING_PLUGIN;
        if (!informativeStreamError && !informativeCoreError)
            text = String();
    }
    if (!codecList.empty())
    {
        String applicationName;
        // Failing to get the name must not cost the user the message, which then goes out without
        // it.
        try
        {
            applicationName = Core::InfoUtil::instance().applicationName();
        }
        catch (const std::exception&)
        {
        }
        if (!text.empty())
            text += "\n";
        text += applicationName;
        text += " is missing codec";
        if (missingCodecs.size() >= 2)
            text += "s";
        text += ": ";
        text += codecList;
        text += ". Please see ";
        text += applicationName;
        text += " properties, this can most likely be resolved.";
    }
    return text;
}

// Both the bus and the error watch come through here. The error and debug texts belong to this
// method once parsed, so each way out frees them.
void BaseGstTranscoder::handleError(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const String messageText = (error && error->message) ? error->message : "";
    TAVR_ERROR("Pipeline error: %s (%s)", messageText.c_str(), debug ? debug : "");
    g_free(debug);
    // Compared by prefix, so a message with more text behind it is ignored as well, and onError is
    // not told. A match also proves that error is set, which is why it is freed without a check.
    if (std::strncmp(messageText.c_str(), IGNORED_ERROR, std::strlen(IGNORED_ERROR)) == 0)
    {
        g_error_free(error);
        return;
    }
    Foundation::Set<String> missing;
    if (decoder)
    {
        // decodebin's "no suitable plug-in" error can overtake the signal that names the codec;
        // that signal is on its way, so it is worth a short wait on this rare path.
        const bool missingPlugin =
            error && error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN;
        // Other errors take the codecs known so far and do not wait, so the main loop is held for
        // 3 seconds at most, and only for a missing plug-in.
        missing = missingPlugin ? decoder->waitForMissingCodecs(MISSING_CODEC_WAIT) : decoder->missingCodecs();
    }
    String codecList;
    const String text = errorText(error, missing, codecList);
    // Freed only now because errorText still reads its domain and code.
    if (error)
        g_error_free(error);
    if (!codecList.empty())
    {
        // A report that fails is logged and goes no further, so onError is still reached.
        try
        {
            CodecUtil::instance()->reportMissingCodec(codecList);
        }
        catch (const std::exception& e)
        {
            TAVR_WARNING("Missing codecs not reported: %s", e.what());
        }
    }
    onError(text);
}

// --- Tear-down

void BaseGstTranscoder::deleteInstance()
{
    TAVR_LOG("Requested instance delete - scheduling destroy");
    BaseGstTranscoder* self = this;
    DeferredDeletion::schedule(static_cast<BaseGstTranscoder*>(this), [self] { self->cleanup(); });
}

// The order matters: first the callbacks end, then the streaming threads stop, and only then are
// the decoder, the segments and the pipeline released.
void BaseGstTranscoder::cleanup()
{
    // No bus callback is queued or running after this, and none can start; when no thread
    // runs the GLib loop any more there is nothing to wait for.
    if (errorWatch)
        errorWatch->detach();
    DeferredDeletion::removeSources(static_cast<BaseGstTranscoder*>(this));
    DeferredDeletion::waitForMainLoopPass();
    {
        Lock lock(transcodingMutex);
        // Blocked threads are freed first, as stopping the pipeline waits for them.
        flushSegments();
        if (pipeline)
        {
            TAVR_DEBUG("Destroying pipeline");
            // The extra reference keeps the pipeline alive while the mutex is given up. It has to
            // be given up because stopping waits for streaming threads, which may themselves be
            // waiting for it.
            GstElement* stopping = GST_ELEMENT(gst_object_ref(pipeline));
            {
                Unlock unlock(transcodingMutex);
                GstUtils::stopPipeline(stopping);
            }
            gst_object_unref(stopping);
        }
        if (decoder)
        {
            decoder->clearDelegate();
            decoder = AutoPtr<Decoder>();
        }
        // Comes before the pipeline's last reference goes, because segments take their elements
        // out of it when destroyed.
        removeElements();
        Foundation::List<AutoPtr<SubtitleRenderSegment>> renders;
        // Render segments are also listed in branchSegments, so they live on until this second
        // list lets go of them.
        renders.swap(subtitleRenderSegments);
        renders->clear();
        if (pipeline)
        {
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
    }
    // Stands outside the block above so that the lock is released before the object goes.
    delete this;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
