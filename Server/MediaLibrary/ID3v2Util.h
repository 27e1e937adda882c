// Copies an ID3v2 tag into a MediaInfo: text frames, track and disc fractions, year, genre and
// the attached picture. Static functions without state; any thread.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/String.h"

#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ID3v2Util
{
public:
    static void import(MediaInfo& info, const TagLib::ID3v2::Tag& tag, bool importArtwork);

    // The text of the first frame with that id, when not empty.
    static void setSimpleField(const TagLib::ID3v2::FrameListMap& frames, const char* frameId, MediaInfo& info,
                               const Foundation::String& property);

    // The first frame's text split at "/": the first part to first, a second part to second.
    static void setFraction(const TagLib::ID3v2::FrameListMap& frames, const char* frameId, MediaInfo& info,
                            const Foundation::String& first, const Foundation::String& second);

    // The media picture, else the front cover, else an illustration, else any picture, with
    // the SHA-1 of its bytes.
    static void setArtwork(const TagLib::ID3v2::FrameListMap& frames, MediaInfo& info);

    // The text of a text-identification, comments or lyrics frame; empty for others or none.
    static Foundation::String getFrameText(const TagLib::ID3v2::Frame* frame);

    // The first picture of that type (any with -1) as bytes with their MIME type; empty when
    // there is none.
    static Value getArtwork(const TagLib::ID3v2::FrameList& frames, int pictureType);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
