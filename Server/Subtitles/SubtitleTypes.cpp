/*
 * Answers questions about subtitle MIME types from one ordered table. The public functions differ
 * only in how many leading entries they let joined or inTable visit, so the supported types are a
 * prefix of the full list.
 */
#include "Server/Subtitles/SubtitleTypes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The first SUPPORTED_COUNT entries are the types the subtitle elements take.
const char* const subtitle_types[] = {
    "application/x-ass",
    "application/x-ssa",
    "application/x-srt",
    "application/x-micro-dvd-sub",
    "application/x-smi",
    "text/plain",
    "text/x-raw",
    "application/x-attributed-text",
    "subpicture/x-pgs",
    "subpicture/x-dvd",
    "text/x-web-vtt",
    "subpicture/x-dvb",
    "application/x-subtitle-unknown",
    "subtitle/x-kate",
    "application/x-kate",
    nullptr,
};

// The prefix ends with "text/x-web-vtt". A newly supported type must go before "subpicture/x-dvb",
// and this count must grow with it.
const size_t SUPPORTED_COUNT = 11;

Foundation::String joined(size_t count)
{
    Foundation::String result;
    // The null test ends the walk at the terminator, which the count for the full table includes.
    for (size_t i = 0; i < count && subtitle_types[i]; ++i)
    {
        if (i > 0)
            result += ';';
        result += subtitle_types[i];
    }
    return result;
}

bool inTable(const Foundation::String& mimeType, size_t count)
{
    for (size_t i = 0; i < count && subtitle_types[i]; ++i)
    {
        if (mimeType == subtitle_types[i])
            return true;
    }
    return false;
}

// Counts the null terminator too: 16 for 15 types.
const size_t ALL = sizeof(subtitle_types) / sizeof(subtitle_types[0]);

} // namespace

Foundation::String subtitleTypesConcatenated()
{
    return joined(ALL);
}

Foundation::String supportedSubtitleTypesConcatenated()
{
    return joined(SUPPORTED_COUNT);
}

bool isSubtitleType(const Foundation::String& mimeType)
{
    return inTable(mimeType, ALL);
}

bool isSupportedType(const Foundation::String& mimeType)
{
    return inTable(mimeType, SUPPORTED_COUNT);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
