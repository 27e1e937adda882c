// Converts one media file into one MP4 file as fast as the machine allows, for the background
// conversion service: the caching file source, a Decoder, the branch segments of the conversion
// topology and one MP4 muxer stage per topology muxer. The service holds it through AutoPtr,
// starts, pauses, resumes and stops it from its own threads and polls the outcome flags under
// mutex(); bus messages arrive on the GLib main loop, positions on the file sinks' threads.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BaseGstTranscoder.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class GstOfflineTranscoder : public BaseGstTranscoder, public OfflineMuxerSegment::Delegate
{
public:
    GstOfflineTranscoder(const Foundation::AutoPtr<Topology>& topology, const Foundation::String& inputPath,
                         const Foundation::String& outputPath, const TranscodingOptions& options);

    // Builds the pipeline and sets it playing; the transcoder keeps itself alive until it has
    // finished. Call once.
    void start();
    // Ends the conversion early; the file written so far is completed.
    void stop();
    // Hold and release the flow into the output file. Neither waits for the pipeline.
    void pause();
    void resume();
    // How far the output has got, position / duration; 0 while either is unknown. Not clamped.
    double progress();

    // The lock under which the outcome flags, duration and position are read and written.
    TranscodingMutex& mutex() { return transcodingMutex; }

    // OfflineMuxerSegment::Delegate; takes the mutex.
    void updatePosition(Poco::UInt64 position) override;
    // Marks the conversion finished and lets go of the reference start took; only once.
    virtual void eos();

    // Decoder::Delegate; called with the mutex held.
    void durationAvailable(unsigned long duration) override;

    Foundation::AutoPtr<BranchPipelineSegment> newVideoPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) override;
    Foundation::AutoPtr<BranchPipelineSegment> newAudioPassthroughSegment(
        GstBin* bin, GstPad* pad, GstCaps* caps, Foundation::AutoPtr<Topology::Branch> branch) override;
    Foundation::AutoPtr<MuxerSegment> newMuxerSegment(Foundation::AutoPtr<Topology::Muxer> muxer) override;
    void busEOS() override;
    void onError(const Foundation::String& text) override;
    // Closes the output files first, then takes the pipeline down.
    void cleanup() override;

    const Foundation::String inputPath;
    const Foundation::String outputPath;
    GstElement* source; // owned by the pipeline; null before start

    // Guarded by transcodingMutex (mutex()).
    Poco::UInt64 duration; // nanoseconds; all ones until the decoder reports it
    Poco::UInt64 position; // of the latest buffer written; all ones before the first
    bool finished;         // set once, at the end of stream or on an error
    bool stopped;          // stop was called
    bool failed;           // the pipeline reported an error: the output is unusable

    // The pipeline's tag; the caller may set it before start.
    Logging::Tag tag;

protected:
    ~GstOfflineTranscoder() override;

private:
    // The muxer stages built so far, copied under the mutex.
    Foundation::List<Foundation::AutoPtr<OfflineMuxerSegment>> offlineMuxerSegments();

    bool paused;  // guarded by transcodingMutex; muxer stages built while paused start paused
    bool started; // guarded by transcodingMutex
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
