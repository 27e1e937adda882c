// The importer of MPEG-4 audio files (AAC or Apple Lossless): copies the MP4 items and the
// audio properties into the MediaInfo. A value on the analyser's stack.
#pragma once

#include "Server/MediaLibrary/Import.h"

#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MP4Import : public Import
{
public:
    enum AudioType
    {
        AAC = 0,
        AppleLossless = 1
    };

    MP4Import(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);

    // True for an MP4 file, which has both a tag and audio properties.
    bool isValid() override;
    void process() override;

    void processTags();
    void processProperties();

    AudioType getType() const;
    Foundation::String formatDescription() const;

private:
    enum ValueKind
    {
        TEXT,
        NUMBER_TEXT, // an integer item written as decimal text
        NUMBER,
        BOOLEAN,
        PICTURE
    };

    void processTag(const TagLib::MP4::ItemMap& items, const char* key, const Foundation::String& property,
                    ValueKind kind);

    TagLib::MP4::Properties* _properties;
    TagLib::MP4::Tag* _tag;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
