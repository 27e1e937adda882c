// The front end of every pipeline: wraps a "decodebin" behind the source element, decides how
// far each stream is decoded, gives every output of the job's topology one pad state with three
// "bufferskip" proxies, starts all outputs together and seeks without tearing the pipeline
// down. Owned by the pipeline owner (its delegate) through AutoPtr; signal handlers and probes
// run on streaming threads, doSeek on the owner's thread, the start seek on the default
// RunLoop and pending seeks on the GLib main loop. Bookkeeping is under the pipeline's
// TranscodingMutex, which is also held for every delegate call.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/Topology.h"
#include "Server/Transcoding/TranscodingMutex.h"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// decodebin's answers to "autoplug-select"; GStreamer does not install the header with them.
typedef enum
{
    GST_AUTOPLUG_SELECT_TRY = 0,
    GST_AUTOPLUG_SELECT_EXPOSE = 1,
    GST_AUTOPLUG_SELECT_SKIP = 2
} GstAutoplugSelectResult;

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class Decoder : public BasePipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.decoder")

public:
    enum PadType
    {
        Unknown = 0,
        RawVideo = 1,
        EncodedVideo = 2,
        RawAudio = 3,
        EncodedAudio = 4,
        Subtitle = 5
    };

    enum SeekResult
    {
        SeekStarted = 0,   // the seek event was accepted
        SeekFailed = 1,    // the seek event was refused
        SeekScheduled = 2  // kept as the one pending seek
    };

    // What the decoder reports to its owner; every call but an owner-driven durationAvailable
    // is made with the TranscodingMutex held, so an implementation must not lock it again.
    class Delegate
    {
    public:
        // The media duration in nanoseconds; at most once per decoder.
        virtual void durationAvailable(unsigned long duration) = 0;
        // An output is ready: build what it needs behind pad and link it. branch may be empty.
        virtual void padAdded(GstPad* pad, Foundation::AutoPtr<Topology::Branch> branch) = 0;
        // Every output of the start or of a seek has been reported.
        virtual void noMorePads() = 0;
        // During a seek, after every output was unlinked: take down everything built behind them.
        virtual void removeElements() = 0;
        // No decoder is available for a stream.
        virtual void unknownType(GstPad* pad, GstCaps* caps) = 0;
        // The pad carries the stream in its last compressed form, just before a decoder.
        virtual void lastCompressedPad(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) = 0;

    protected:
        ~Delegate() = default;
    };

    // For owners that decide autoplugging themselves (the analyser, the snapshot).
    class AutoPlugDelegate : public Delegate
    {
    public:
        virtual GstAutoplugSelectResult autoPlugSelect(GstPad* pad, GstCaps* caps, GstElementFactory* factory) = 0;
        virtual gboolean autoPlugContinue(GstPad* pad, GstCaps* caps) = 0;
        virtual gboolean shouldAddPad(GstPad* pad) = 0;

    protected:
        ~AutoPlugDelegate() = default;
    };

    // One output. Holds no references: the proxies keep their pads alive.
    struct PadState
    {
        Foundation::AutoPtr<Topology::Branch> branch;
        GstPad* sourcePad = nullptr;
        GstPad* firstProxyPad = nullptr;
        GstPad* secondProxyPad = nullptr;
        GstPad* outputPad = nullptr;
        gulong probeId = 0;
        gulong secondProbeId = 0;
        gulong heldProbeId = 0;
        gboolean segmentReceived = FALSE;
        gboolean capsReceived = FALSE;
        gboolean initialSeekSent = FALSE;
        gboolean readyToDisconnect = FALSE;
        gboolean flushed = FALSE;
        PadType padType = Unknown;
        Foundation::Set<int> eventSeqnums;

        // The branch's stream name, else the stream name of sourcePad.
        Foundation::String name() const;
    };

    // Builds the "decodebin", connects its signals and links upstream to it.
    Decoder(GstBin* bin, GstElement* upstream, const TranscodingMutex& mutex, const Foundation::AutoPtr<Topology>& topology,
            Delegate& delegate, bool exposeAllStreams);
    ~Decoder() override;

    // Reports the pad's duration once.
    void checkDuration(GstPad* pad, bool acceptZero);
    // Under the mutex: the one-pad form for each pad state until one reports.
    void checkDuration();

    // The pad state that has pad as one of its pads, or null (logged).
    PadState* stateForPad(GstPad* pad);
    PadState* stateForPadLocked(GstPad* pad);

    static bool isTranscodingBranch(const Foundation::AutoPtr<Topology::Branch>& branch);
    static bool isPassthroughBranch(const Foundation::AutoPtr<Topology::Branch>& branch);
    static PadType padTypeFromCaps(GstCaps* caps);
    // Sets "max-size-buffers" on every multiqueue inside bin, at any depth.
    static void setMultiQueueSize(GstBin* bin, int buffers);

    // The seek target for a stream position: 0 below 100 ms, else less streamTimeOffset.
    GstClockTime adjustSeekTime(GstClockTime time) const;
    // Seeks the running pipeline or keeps the request pending. Call without the mutex.
    SeekResult doSeek(GstClockTime time);
    // Sends the flushing seek to the first output's source pad.
    bool sendSeekEvent(GstClockTime time);

    // Under the mutex.
    bool seekInProgress();
    // Under the mutex: where the start, or the seek started last, takes the outputs; the outputs
    // reported from now on carry the media from there.
    GstClockTime seekTimeBeingReached() const { return currentSeekTime; }
    // Under the mutex: the owner is going away; no delegate call and no seek is made from now on.
    void clearDelegate();
    // Copies of the decoder lists "autoplug-sort" offered and of the caps of streams without
    // a decoder; safe from any thread.
    Foundation::Map<Foundation::String, Foundation::List<Foundation::String>> decoderFactories() const;
    Foundation::Set<Foundation::String> missingCodecs() const;
    // The caps noted so far, waiting up to the timeout for a first one: decodebin can post its
    // missing-plug-in error from one streaming thread before another emits "unknown-type".
    Foundation::Set<Foundation::String> waitForMissingCodecs(std::chrono::milliseconds timeout) const;

    // Set by the owner before the pipeline leaves NULL.
    GstClockTime startTime;
    bool accurateSeek;
    bool updateMinimalStreamTime;
    gint64 streamTimeOffset;
    bool allowHardwareDecoders;
    // Read by owners.
    GstElement* decodeBin;
    // Read and changed under transcodingMutex.
    Foundation::List<PadState> padStates;

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

private:
    // decodebin's signals
    void padAddedHandler(GstPad* pad);
    void noMorePadsHandler();
    gboolean autoPlugContinueHandler(GstPad* pad, GstCaps* caps);
    GstAutoplugSelectResult autoPlugSelectHandler(GstPad* pad, GstCaps* caps, GstElementFactory* factory);
    void autoPlugSortHandler(GstPad* pad, GValueArray* factories);
    void unknownTypeHandler(GstPad* pad, GstCaps* caps);
    // Without a topology: no picture or sound pad while a codec is missing. `transcodingMutex` held.
    void reportAllCodecsMissing();

    static void onPadAdded(GstElement*, GstPad* pad, gpointer self);
    static void onNoMorePads(GstElement*, gpointer self);
    static gboolean onAutoPlugContinue(GstElement*, GstPad* pad, GstCaps* caps, gpointer self);
    static GstAutoplugSelectResult onAutoPlugSelect(GstElement*, GstPad* pad, GstCaps* caps,
                                                    GstElementFactory* factory, gpointer self);
    static GValueArray* onAutoPlugSort(GstElement*, GstPad* pad, GstCaps* caps, GValueArray* factories, gpointer self);
    static void onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer self);

    // Building outputs (mutex held)
    void buildOutputs(GstPad* pad, const Foundation::AutoPtr<Topology::Stream>& stream);
    GstPad* subtitleCheck(GstPad* pad);
    GstPad* h264Check(GstPad* pad);
    GstElement* addProxy();
    GstElement* decoderFor(GstPad* teePad, GstCaps* caps, const Foundation::String& streamName);
    void addPadState(PadState& state);
    void applyTimeOffset(GstElement* firstProxy, const Foundation::AutoPtr<Topology::Stream>& stream);

    // Start and seek machinery (mutex held unless said otherwise)
    GstPadProbeReturn padProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn padProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn padProbeFlushed(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn seekPadProbe1(GstPad* pad, GstPadProbeInfo* info);
    GstPadProbeReturn seekPadProbe2(GstPad* pad, GstPadProbeInfo* info);
    void checkStartWithoutSeek();
    void checkStartWithSeek();
    void sendSeekEventDelayed(); // RunLoop thread, takes the mutex
    bool checkInitialSeekDone(PadState* current);
    void seekFinishedDelayed(); // RunLoop thread, takes the mutex
    void seekFinished();
    void seekNextTimeout(); // GLib main loop, takes the mutex
    void seekContinue1();
    void startWithoutSeekAfterRefusal(); // takes the mutex
    void removeProbe(GstPad* pad, gulong& id);
    bool logNewEvent(PadState& state, GstEvent* event);

    static GstPadProbeReturn onProbeStartWithoutSeek(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onProbeStartWithSeek(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onProbeFlushed(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onSeekProbe1(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onSeekProbe2(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static gboolean onSeekNextTimeout(gpointer self);

    // Delegate calls: an exception never leaves them; it is logged and posted as a bus error.
    template <class F>
    void callDelegate(const char* what, F&& call);
    void reportException(const char* where, const char* what);

    bool noMorePadsReceived;
    bool _seekInProgress;
    GstClockTime currentSeekTime;
    GstClockTime pendingSeekTime;
    bool durationReported;
    TranscodingMutex transcodingMutex;
    Foundation::AutoPtr<Topology> topology;
    Delegate* delegate;
    // Looked at by decodebin's threads before they take the lock; cleared under it at tear-down.
    std::atomic<AutoPlugDelegate*> autoPlugDelegate;
    bool subtitleSourceAdded;
    bool allCodecsMissingReported;

    mutable std::mutex tablesMutex; // guards _decoderFactories and _missingCodecs
    mutable std::condition_variable missingCodecNoted;
    Foundation::Map<Foundation::String, Foundation::List<Foundation::String>> _decoderFactories;
    Foundation::Set<Foundation::String> _missingCodecs;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
