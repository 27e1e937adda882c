// What one branch of a topology delivers: the codec it announces, the bit rate it reports and
// whether it copies its source. Shared by reference counting between the branch and whoever
// builds from it; built on one thread, then only read (the one later write, an announced
// rate, happens before the topology is shared).
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class Profile : public Foundation::RefCountedObject
{
public:
    static constexpr int NO_OVERRIDE = -1;

    Profile();
    ~Profile() override;

    // The codec in RFC 6381 form ("avc1.42001f"); may be empty.
    virtual Foundation::String codec() const = 0;
    virtual bool passthrough() const = 0;
    // The profile's own average bit rate in bits per second.
    virtual int reportAverageBitrate() const = 0;

    // The rate playlists announce: bitrateOverride when set, else reportAverageBitrate().
    int reportedBitrate() const;
    // The picture size the branch delivers, when the profile knows it (video only).
    virtual bool pictureSize(int& width, int& height) const;

    // Bits per second announced instead of the profile's own rate; NO_OVERRIDE when none.
    int bitrateOverride;

private:
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
