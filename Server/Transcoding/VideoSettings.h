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
    // Reads the picture size from caps (not modified).
    VideoSettings(const GstCaps* caps, const Foundation::AutoPtr<VideoTranscodingProfile>& profile, bool live,
                  bool progressive, bool hardwareEncoder, const TranscodingQuirks& quirks);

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

    // New "settings" structures (the caller frees them).
    GstStructure* newX264Settings() const;
    GstStructure* newVideoToolboxSettings() const;

    // The extra x264 options; the transcoding preference "AdditonalX264Options" unless a test
    // has set its own text.
    static Foundation::String additionalX264Options();
    static void setAdditionalX264OptionsForTesting(const Foundation::String* options);

    int width = 0;
    int height = 0;
    bool live;
    bool progressive;
    bool hardwareEncoder;
    Foundation::AutoPtr<VideoTranscodingProfile> profile;
    TranscodingQuirks quirks;

private:
    int nominalBitrate() const;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
