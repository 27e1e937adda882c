// Finds the subtitle files of a media file: beside it and in its "sub", "subs", "subtitle" and
// "subtitles" folders, every file whose name begins with the media file's base name, described
// by the loaders, with the language guessed from the rest of the name. One process-wide
// instance without state; any thread.
#pragma once

#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <Poco/Path.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SubtitleFinder
{
public:
    typedef Foundation::List<SubtitleReference> ReferenceList;

    static SubtitleFinder& instance();

    // The references of the subtitle files found for the media file, folder by folder, in the
    // order of each folder's listing and of the loaders. Missing folders are skipped.
    Foundation::Pick<ReferenceList> findSubtitlesForFile(const Foundation::String& mediaPath);

    // The references the loaders find in one chosen subtitle file, each with the language its
    // name gives after the media file's base name.
    Foundation::Pick<ReferenceList> analyzeSubtitles(const Foundation::String& mediaPath,
                                                     const Foundation::String& subtitlePath);

    // Offers every entry of the folder whose name begins with baseName and does not end with
    // extension (both compared in lower case) to processFile.
    void processFolder(const Poco::Path& folder, const Foundation::String& baseName,
                       const Foundation::String& extension, ReferenceList& references);

    // Appends the references every loader finds in the entry; a lone reference without a
    // language gets one from the entry's name.
    void processFile(const Foundation::FileInfo& item, const Foundation::String& baseName, ReferenceList& references);

    // The letters that follow the media base name in the file base name become the
    // reference's language code when the language table knows them, else its language name.
    static void tryToSetlanguageFromName(const Foundation::String& fileBaseName,
                                         const Foundation::String& mediaBaseName, SubtitleReference& reference);

private:
    friend class Foundation::SingletonHolder<SubtitleFinder>;

    SubtitleFinder() {}
    ~SubtitleFinder() {}
    SubtitleFinder(const SubtitleFinder&) = delete;
    SubtitleFinder& operator=(const SubtitleFinder&) = delete;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
