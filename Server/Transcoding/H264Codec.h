// What an H.264 stream says about itself in playlists: the RFC 6381 codec text ("avc1." and
// the profile, constraint and level bytes of its sequence parameter set), read from a stream's
// caps or chosen for an encoder's settings. Stateless; any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class H264Codec
{
public:
    static constexpr int PROFILE_MAIN = 77;
    static constexpr int PROFILE_HIGH = 100;

    // "avc1." and the three bytes in lower-case hexadecimal.
    static Foundation::String codecString(int profileIdc, int constraintFlags, int levelIdc);

    // The codec text of a stream from its caps text: the decoder configuration ("codec_data")
    // when it holds one, else the "profile" and "level" fields; empty when neither says.
    static Foundation::String codecFromCaps(const Foundation::String& caps);
    // The codec text from analysed profile and level names ("high", "4.1"); empty when either
    // is unknown.
    static Foundation::String codecFromNames(const Foundation::String& profile, const Foundation::String& level);

    // The lowest level whose limits (ITU-T H.264 table A-1) hold a stream of this picture size
    // and frame rate, with dpbFrames reference frames, a peak rate in kbit/s and a rate buffer
    // in kbit; 52 when none does. High profile streams may use a quarter more rate and buffer.
    static int levelFor(int width, int height, double framesPerSecond, int dpbFrames, int maxBitrateKbps,
                        int bufferKbits, bool highProfile);

    // The level as x264 reads it: "3.1" for 31.
    static Foundation::String levelText(int levelIdc);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
