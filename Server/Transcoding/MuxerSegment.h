// The last stage of a pipeline: serves one topology muxer, takes the output pads of its branches
// one by one (straight into the muxer element, or through watched "multiqueue" lanes when there
// are two or more) and leaves it to subclasses which muxer pad takes which caps. Held through
// AutoPtr by the transcoder; connect runs on the transcoder's thread, the watch on lane threads.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/BasePipelineSegments.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class MuxerSegment : public BasePipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.muxer")

public:
    struct PadState
    {
        GstPad* pad = nullptr; // the lane's source pad on multiQueue; no reference held
        guint32 probeId = 0;   // 0 once the watch is removed
        gint32 ready = 0;      // 1 once caps have passed the lane
    };

    MuxerSegment(GstBin* parent, const Foundation::AutoPtr<Topology::Muxer>& muxer);
    ~MuxerSegment() override;

    // Connects one branch's output pad carrying caps; the caller keeps its references. A failed
    // link is logged and posted on the bus.
    void connect(GstPad* pad, GstCaps* caps);

    // The pad that takes data with these caps, with one reference for the caller, or null.
    virtual GstPad* requestMuxerSinkPad(GstCaps* caps) = 0;
    // A lane carried end of stream while the lanes were still watched.
    virtual void eosBeforeAnyData() = 0;

    void unlinkElements() override;

    GstPadProbeReturn padProbe(GstPad* pad, GstPadProbeInfo* info);
    PadState* stateForPad(GstPad* pad);
    void checkUnblock();

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

protected:
    static GstPadProbeReturn _padProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    Foundation::List<PadState> padStates; // guarded by padStateMutex
    Foundation::AutoPtr<Topology::Muxer> topologyMuxer;
    GstElement* multiQueue = nullptr; // owned through the element list
    Poco::Mutex padStateMutex;        // serialises connect, guards padStates (recursive)
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
