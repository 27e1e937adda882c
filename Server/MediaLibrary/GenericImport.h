// The importer of every other format TagLib opens: the format-independent tag and the audio
// properties. A value on the analyser's stack.
#pragma once

#include "Server/MediaLibrary/Import.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class GenericImport : public Import
{
public:
    GenericImport(const MediaInfo::Ptr& mediaInfo, const TagLib::FileRef& fileRef);

    bool isValid() override;
    // Adds no stream when TagLib has no audio properties for the file.
    void process() override;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
