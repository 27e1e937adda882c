// The muxer stage of a file conversion: "mp4mux" into a "filesink" writing the output file. It
// reports the time of every buffer that reaches the file to its delegate (on the file sink's
// streaming thread) and can hold the flow into the file to pause the conversion (any thread).
// Held through AutoPtr by the offline transcoder.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Transcoding/MuxerSegment.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class OfflineMuxerSegment : public MuxerSegment
{
public:
    // Receives the time of the data written; called on the file sink's streaming thread.
    class Delegate
    {
    public:
        virtual void updatePosition(Poco::UInt64 position) = 0;

    protected:
        ~Delegate() = default;
    };

    // The delegate must outlive the segment.
    OfflineMuxerSegment(GstBin* bin, const Foundation::AutoPtr<Topology::Muxer>& muxer, Delegate& delegate,
                        const Foundation::String& location);
    ~OfflineMuxerSegment() override;

    // A new request pad of the MP4 muxer for video, audio or subtitle caps; null otherwise.
    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    // Ends the conversion as a normal end of stream would.
    void eosBeforeAnyData() override;
    void unlinkElements() override;

    // Hold and release the flow into the file sink; the pipeline stays PLAYING. Both are
    // idempotent and safe from any thread.
    void pause();
    void resume();

    Delegate* delegate;   // not owned
    GstElement* muxerElement; // "mp4mux"; owned through the element list
    GstElement* fileSink;     // "filesink"; owned through the element list

protected:
    static GstPadProbeReturn _sinkProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn _pauseProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstPadProbeReturn sinkProbe(GstPadProbeInfo* info);

    static const gulong NO_PROBE = ~gulong(0);

    gulong pauseProbeId;   // guarded by pauseMutex; NO_PROBE when not paused
    Poco::Mutex pauseMutex; // guards pauseProbeId (recursive)
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
