// The transcoder of a live session: one "Transcoder Pipeline" per live topology, built by the
// first setPosition (later ones seek), whose live muxer segments deliver to the transcoder's
// delegate. Every live transcoder is listed in one registry so that one of them can hold the
// others of its client for a while; for an I-frame topology only key frames, at most one every
// ten seconds, reach the I-frame branch.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Transcoder.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class GstLiveTranscoder : public BaseGstTranscoder, public Transcoder
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.transcoder")

public:
    GstLiveTranscoder(const Logging::Tag& tag, const Foundation::String& clientId,
                      const Foundation::AutoPtr<LiveTopology>& topology, const Foundation::String& path,
                      const TranscodingOptions& options);

    // Transcoder
    TranscodingMutex& mutex() override;
    void disableOutputUntilPositionIsSet() override;
    void setPosition(double seconds) override;
    // Called with the mutex held (from the delegate's receivedSample).
    void pipelineDidAdvance(Poco::UInt64 position) override;
    TranscodingQuirks& transcodingQuirks() override;
    void temporarilyPauseOtherTranscodersFromSameClient(int milliseconds) override;

    // Holds every live transcoder of that client for the given time.
    static void temporarilyPauseTranscodersFromClient(const Foundation::String& clientId, int milliseconds);

    // pause is called with the mutex held; resume takes it.
    void pause();
    void resume();
    // Hands the pause to the default RunLoop (never pauses on the caller's thread).
    void pauseForTime(int milliseconds);
    void pauseForTimeInternal(int milliseconds);

    // Decoder::Delegate
    void durationAvailable(unsigned long duration) override;
    void lastCompressedPad(GstPad* pad, Foundation::AutoPtr<Topology::Stream> stream) override;

    // BaseGstTranscoder
    Foundation::AutoPtr<BranchPipelineSegment> newVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) override;
    Foundation::AutoPtr<BranchPipelineSegment> newAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) override;
    Foundation::AutoPtr<MuxerSegment> newMuxerSegment(Foundation::AutoPtr<Topology::Muxer> muxer) override;
    void onError(const Foundation::String& text) override;
    void cleanup() override;

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    // Set by the live session for an I-frame topology before the first setPosition.
    bool iFrameOnly;

protected:
    ~GstLiveTranscoder() override;

    GstPadProbeReturn compressedPadProbe(GstPad* pad, GstPadProbeInfo* info);
    static GstPadProbeReturn _compressedPadProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    Logging::Tag tag;
    Foundation::String clientId;
    GstElement* source;
    Foundation::String path;
    Poco::UInt64 duration;
    Poco::UInt64 lastKeyFrameTime;
    // Guarded by the mutex, like resumePerformId.
    Foundation::Map<GstPad*, gulong> pauseProbes;
    std::uint64_t resumePerformId;
    // The decoder position the last start or seek asked for; new muxer segments begin there.
    Poco::UInt64 seekTime;
    // An error went to the delegate since the last setPosition.
    bool errorReported;
    // Output is disabled until the next setPosition: muxer segments built meanwhile get no
    // delegate. Guarded by the mutex.
    bool outputDisabled = false;

    // Never destroyed: a tear-down still running on a worker at exit reaches them.
    static Foundation::List<GstLiveTranscoder*>& _allLiveTranscoders;
    static Poco::FastMutex& _allLiveTranscodersMutex;

private:
    void cancelResume();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
