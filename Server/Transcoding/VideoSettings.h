// What the video transcoding segment asks before it builds an encoder: the largest picture a
// profile allows, the scaled size, scale and rate caps, bit rates, quantizers and the property
// sets of the software and hardware H.264 encoders. A plain value made on the stack for one
// encoder set-up and used by one thread; the resolution table is constant.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/TranscodingQuirks.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// Encoder values for the resolution-bound profiles, by picture size.
class TranscodingConfiguration
{
public:
    enum Field
    {
        QuantizerX264 = 0,
        QuantizerX264HighQuality = 1,
        BitrateX264 = 2,
        BitrateX264HighQuality = 3,
        BitrateHardware = 4,
        BitrateHardwareHighQuality = 5
    };

    struct Row
    {
        int width;
        int height;
        int values[6];
    };

    static const Row configurations[4];

    // The row of exactly that pixel count, the first or last row beyond the table, otherwise
    // the value interpolated by pixel count between the neighbouring rows.
    static int fieldForResolution(int width, int height, Field field);
};

class VideoSettings
{
public:
    // Reads the picture size and frame rate from caps (not modified).
    VideoSettings(const GstCaps* caps, const Foundation::AutoPtr<VideoTranscodingProfile>& profile, bool live,
                  bool progressive, bool hardwareEncoder, const TranscodingQuirks& quirks);
    // For a source known by its analysis: picture size and frames per second (0 when unknown).
    VideoSettings(int width, int height, double framesPerSecond,
                  const Foundation::AutoPtr<VideoTranscodingProfile>& profile, bool live, bool progressive,
                  bool hardwareEncoder, const TranscodingQuirks& quirks);

    // Each operation reading the profile's nominal bit rate throws Poco::NullPointerException
    // without a profile.
    int maxWidth() const;
    int maxHeight() const;
    int alignment() const;
    int scaledWidth() const;
    int scaledHeight() const;

    // New caps for the scaler (the caller owns them), or null when no scaling is needed.
    GstCaps* videoScaleCaps() const;
    // New caps for the rate converter, or null when the rate stays.
    GstCaps* videoRateCaps(int numerator, int denominator) const;

    // kbit/s for a nominal bit rate in bit/s.
    static int getBitrateForNominalBitrate(int nominalBitrate);
    int scaleQuantizer(int smallest, int largest) const;

    // The frames per second the encoder gets: the input's, or the rate the profile forces;
    // 0 when unknown.
    double outputFramerate() const;
    // Frames between key frames: one segment's worth in a segmented live topology (the segment
    // boundaries bring forced key frames in between), else 60 live and 120 otherwise.
    int keyFrameInterval() const;
    // The H.264 level the encoder is told to write: the lowest whose limits hold the scaled
    // picture, the output frame rate, four reference frames and the encoder's peak rate and
    // buffer; never below the level the profile announced.
    int h264Level() const;

    // New "settings" structures (the caller frees them).
    GstStructure* newX264Settings() const;
    GstStructure* newVideoToolboxSettings() const;

    // The extra x264 options; the transcoding preference "AdditonalX264Options" unless a test
    // has set its own text.
    static Foundation::String additionalX264Options();
    static void setAdditionalX264OptionsForTesting(const Foundation::String* options);

    int width = 0;
    int height = 0;
    double inputFramerate = 0; // frames per second, 0 when unknown
    // Seconds of one numbered segment of a live topology; 0 when the output is not segmented.
    double segmentDuration = 0;
    bool live;
    bool progressive;
    bool hardwareEncoder;
    Foundation::AutoPtr<VideoTranscodingProfile> profile;
    TranscodingQuirks quirks;

private:
    int nominalBitrate() const;
    // The encoder's peak rate in kbit/s and its rate buffer in milliseconds of that rate.
    int peakBitrate() const;
    int bufferMilliseconds() const;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
