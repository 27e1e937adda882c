// The base of every concrete profile: a codec text, an average bit rate and a passthrough
// flag, fixed by the factory that makes the profile. Shared through AutoPtr; read-only once
// built.
#pragma once

#include "Server/Transcoding/Profile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SimpleProfile : public Profile
{
public:
    SimpleProfile(const Foundation::String& codec, int bitrate, bool passthrough);
    ~SimpleProfile() override;

    Foundation::String codec() const override { return _codec; }
    bool passthrough() const override { return _passthrough; }
    int reportAverageBitrate() const override { return bitrate; }
    bool pictureSize(int& width, int& height) const override;

    // The average bit rate the output is expected to have, in bits per second.
    int bitrate;
    // The picture size of the output; 0 when unknown.
    int width;
    int height;

protected:
    // Kilobits per second as bits per second, held within the 32-bit range so that a huge
    // number in a profile name cannot overflow.
    static int kilobitsToBits(long long kilobits);

    Foundation::String _codec;
    bool _passthrough;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
