// The importer of MPEG audio files: their ID3v1, ID3v2 and APE tags (later ones win) and the
// MPEG audio properties. A value on the analyser's stack.
#pragma once

#include "Server/MediaLibrary/Import.h"

#include <taglib/mpegfile.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MPEGImport : public Import
{
public:
    MPEGImport(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef, bool importArtwork);

    // True for an MPEG file.
    bool isValid() override;
    void process() override;

    void processProperties();

private:
    TagLib::MPEG::File* _file;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
