// The receiving end of one live pipeline: the transcoder's delegate, which collects what the
// muxers deliver into numbered segments and hands them to HTTP readers. One per topology of a
// session, held by the session and by readers through AutoPtr; the transcoder holds it weakly.
// Streaming threads deliver with the pipeline's TranscodingMutex held; HTTP threads ask for
// segments; the last release never destroys it in place: destruction runs on the worker pool.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/Transcoder.h"
#include "Server/Transcoding/TranscodingMutex.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingState : public Transcoder::Delegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.state")

public:
    using Transcoder::Delegate::error;

    // The segment of that playlist and number, made or found; empty when the state has
    // failed. prepare is true only for pre-warming, whose user agent is empty.
    virtual Foundation::AutoPtr<Segment> getSegment(const Foundation::String& playlistName, int index,
                                                    const Foundation::String& userAgent, bool prepare) = 0;
    // A reader received the whole segment (a while ago).
    virtual void segmentHasBeenSentToClient(const Foundation::AutoPtr<Segment>& segment) = 0;
    // Whether the pipeline has failed, and why: _failed and _errorText, read under the lock.
    virtual bool error();
    virtual Foundation::String errorMessage();
    // Cancels every segment and lets waiting streaming threads go.
    virtual void shutDown() = 0;
    virtual bool supportsEncryption() = 0;

    // Schedules the destruction on the worker pool and returns.
    void deleteInstance() override;

    Logging::Tag tavr_getLoggingTag() const { return _tag; }

protected:
    // Makes the state the transcoder's delegate.
    TranscodingState(const Logging::Tag& tag, const Foundation::AutoPtr<Transcoder>& transcoder, double segmentDuration);
    ~TranscodingState() override;

    // Points the transcoder's delegate reference at this state.
    void becomeTranscoderDelegate();
    // The deferred destruction itself.
    void deleteThis();

    const Logging::Tag _tag;
    Foundation::AutoPtr<Transcoder> _transcoder;
    // Seconds; 0 for a progressive stream.
    const double _segmentDuration;
    // The pipeline's lock, the transcoder's own (a shared handle).
    mutable TranscodingMutex _mutex;
    // Set by a state that records its pipeline's failures; guarded by the TranscodingMutex.
    bool _failed = false;
    Foundation::String _errorText;

private:
    TranscodingState(const TranscodingState&) = delete;
    TranscodingState& operator=(const TranscodingState&) = delete;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
