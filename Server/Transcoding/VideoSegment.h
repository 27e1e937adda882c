// The branch segment that turns decoded video into H.264: pixel-aspect fix-up, colour
// conversion, optional deinterlacing or inverse telecine, frame-rate control, optional scaling
// and the hardware or out-of-process encoder. Burned-in subtitles are spliced in later. Built on
// the thread on which the transcoder handles the decoder's new pads.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/PipelineSegments.h"
#include "Server/Transcoding/SegmentBoundaries.h"
#include "Server/Transcoding/TranscodingOptions.h"
#include "Server/Transcoding/TranscodingQuirks.h"
#include "Server/Transcoding/VideoSettings.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoSegment : public BranchPipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.segment")

public:
    VideoSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                 const TranscodingOptions& options, const TranscodingQuirks& quirks);
    ~VideoSegment() override;

    // Creates the encoder into encoderEntry (not added yet); hardware is true only for the
    // platform's hardware encoder.
    void createVideoEncoder(bool& hardware);
    void addAndConfigureEncoder(VideoSettings& settings, GstCaps* caps, const TranscodingQuirks& quirks);
    // Asks the encoder for a key unit at the first picture of every segment (boundaries in
    // nanoseconds of stream time), so that each numbered segment starts with one; pictures of
    // segments before firstSegment are not encoded.
    static void forceKeyUnitsAtSegmentStarts(GstElement* encoder, const SegmentBoundaries& boundaries,
                                             Poco::Int64 firstSegment);
    // Splices the renderer in front of the scaler (bitmap subtitles on a scaled picture) or of
    // the encoder stage; a second call with the same renderer changes nothing.
    void linkSubtitleSegment(const Foundation::AutoPtr<SubtitleRenderSegment>& subtitles);

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    GstElement* encoderEntry = nullptr;
    GstElement* scaler = nullptr;
    // The segment that holds the position the pipeline was placed at.
    Poco::Int64 firstSegment = 0;
    // Where the live topology's segments begin; empty outside regular and I-frame topologies.
    SegmentBoundaries segmentBoundaries;

private:
    GstElement* createRateElement();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
