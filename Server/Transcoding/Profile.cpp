/*
 * Defaults a concrete profile inherits: its own average rate is announced, its picture size
 * unknown.
 */
#include "Server/Transcoding/Profile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Profile::Profile()
    : bitrateOverride(NO_OVERRIDE)
{
}

Profile::~Profile()
{
}

int Profile::reportedBitrate() const
{
    // An override of 0 is still announced; only -1 falls through.
    return bitrateOverride != NO_OVERRIDE ? bitrateOverride : reportAverageBitrate();
}

bool Profile::pictureSize(int&, int&) const
{
    // Width and height stay unwritten here.
    return false;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
