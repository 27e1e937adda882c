/*
 * Orders property names by a sort key built from a fixed table. keyPriorityPrefix() turns a name's
 * table index into two characters, and Compare puts them before the name and compares the
 * resulting strings. Listed names are settled by the prefix alone, while unlisted ones share a
 * prefix and fall to their own bytes.
 */
#include "Server/Core/Compare.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

// The display list; a name's rank is its index.
const char* const DISPLAY_ORDER[] = {
    "MimeType", "CodecDescription", "CodecDescriptionShort", "Caps", "LanguageCode", "LanguageName",
    "MaxBitrate", "MinBitrate", "Bitrate", "NominalBitrate", "AverageBitrate", "Encoder", "Width", "Height",
    "PixelAspectRatio", "Framerate", "Interlace", "Level", "Profile", "MpegVersion", "DivXVersion", "Channels",
    "SampleRate", "Mpeg1Layer", "SubtitleReference", "External", "Encrypted", "FormatDescription",
    "FormatDescriptionShort", "Duration", "Name", "GuessedName", "GuessedYear", "Artist", "AlbumArtist", "Album",
    "NameSort", "ArtistSort", "AlbumArtistSort", "AlbumSort", "Composer", "ComposerSort", "TrackNumber",
    "TrackCount", "AlbumVolumeNumber", "AlbumVolumeCount", "Genre", "ShowName", "ShowNameSort", "GuessedShowName",
    "ShowEpisodeNumber", "ShowSeasonNumber", "Year", "Date", "Timestamp", "Copyright", "Comment", "Description",
    "Lyrics", "Artwork", "Gapless", "Snapshot"};

} // namespace

String keyPriorityPrefix(const String& name)
{
    // The table may hold at most 99 names: index 99 would tie with the unlisted, and index 100
    // would no longer fit two characters.
    const size_t count = sizeof(DISPLAY_ORDER) / sizeof(DISPLAY_ORDER[0]);
    for (size_t i = 0; i < count; ++i)
    {
        // The match is exact and case-sensitive: "Width" gives "12", "width" ends at "99".
        if (name.str() == DISPLAY_ORDER[i])
            return String::number(static_cast<int>(i), 2);
    }
    return "99";
}

bool Compare::operator()(const String& a, const String& b) const
{
    // The space of " 0" to " 9" sorts below every digit, so ranks compare as numbers.
    return (keyPriorityPrefix(a) + a).str() < (keyPriorityPrefix(b) + b).str();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
