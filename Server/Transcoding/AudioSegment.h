// The branch segment that turns decoded audio into AAC or AC-3: timestamp fix-ups, the user's
// delay, rate regularisation, then the AC-3 encoder or a down-mixing, resampling AAC encoder
// with its parser and ADTS fix-up. Built on the thread on which the transcoder handles the
// decoder's new pads.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/TranscodingOptions.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class AudioSegment : public BranchPipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.segment")

public:
    AudioSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                 const TranscodingOptions& options);
    ~AudioSegment() override;

    // Caps for the filter behind "audioconvert" (new), or null; sets the gain that makes up for a
    // down-mix.
    GstCaps* getAudioConverterFilterCaps(GstPad* source, GstElement* encoder,
                                         const Foundation::AutoPtr<AudioTranscodingProfile>& profile, double& gain);
    // Appends a "volume" when user gain × 5 + down-mix gain is not 1.
    void addVolumeGain(double downmixGain, double userGain);
    GstCaps* getAudioResampleFilterCaps(GstElement* encoder, int rate);
    int getDefaultRate(GstPad* source);

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
