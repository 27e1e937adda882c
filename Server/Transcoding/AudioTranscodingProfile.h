// An audio branch that re-encodes its source: AAC at a number of kbit/s, or AC-3 at 640 kbit/s
// for the name "ac-3". Made from an init request's profile name; read-only once built.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SimpleProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class AudioTranscodingProfile : public SimpleProfile
{
    TAVR_DECLARE_LOGGING("transcoding.profile")

public:
    static const char* const NAME_AC3;  // "ac-3", compared exactly
    static const char* const CODEC_AAC; // "mp4a.40.2"
    static const char* const CODEC_AC3; // "ac-3"
    static constexpr int AC3_BITRATE = 640000;
    // Kbit/s of a name that is not a non-zero number.
    static constexpr int DEFAULT_KILOBITS = 128;

    static Foundation::AutoPtr<AudioTranscodingProfile> forName(const Foundation::String& name);

private:
    AudioTranscodingProfile(const Foundation::String& codec, int bitrate);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
