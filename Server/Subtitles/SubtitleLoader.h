// A subtitle file format: which files it recognises (analyzeFile), which references it reads
// (canHandle) and the reading of one into subtitle data (loadSubtitle), detecting the text
// encoding when none is given. The process-wide registry of the formats is filled once, on
// first use; loaders hold no state, so any thread may use them at once.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <Poco/Mutex.h>
#include <Poco/Path.h>
#include <Poco/Types.h>

#include <initializer_list>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class SubtitleLoader
{
public:
    typedef Foundation::List<SubtitleReference> ReferenceList;

    // The tracks of the file, none when it is not of this format.
    virtual Foundation::Pick<ReferenceList> analyzeFile(const Poco::Path& path) const = 0;
    virtual bool canHandle(const SubtitleReference& reference) const = 0;
    // The reference's cues, read in the given encoding (empty: detected). Parser errors pass
    // through.
    virtual Foundation::AutoPtr<SubtitleData> loadSubtitle(const SubtitleReference& reference,
                                                           const Foundation::String& encoding) const = 0;

    // The registered loaders in order: SubRip, MicroDVD, SSA/ASS, SAMI.
    static Foundation::List<SubtitleLoader*> getAllLoaders();

    // The data of the first loader that handles the reference and gives some; null when none
    // does. Parser errors pass through.
    static Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference, const Foundation::String& encoding);

protected:
    // At most this much of a subtitle file is read.
    static const Poco::Int32 READ_LIMIT = 8388608;

    // Loaders are static objects, never deleted through this base.
    SubtitleLoader() {}
    ~SubtitleLoader() {}

    // True when the path's extension, lower-cased, is one of the given ones.
    static bool hasExtension(const Poco::Path& path, std::initializer_list<const char*> extensions);
    // A subtitle file reference of the given type for the path.
    static SubtitleReference fileReference(const Poco::Path& path, const Foundation::String& mimeType);
    // One such reference when the path has one of the extensions, else none.
    static Foundation::Pick<ReferenceList> fileReferences(const Poco::Path& path,
                                                          std::initializer_list<const char*> extensions,
                                                          const Foundation::String& mimeType);
    // True for a subtitle file reference of the given type.
    static bool isFileOfType(const SubtitleReference& reference, const Foundation::String& mimeType);
    // The UTF-8 text of the file's first readLimit bytes (-1: all) in the given encoding, or,
    // when it is empty, in the one detected from the first detectLimit bytes; a leading
    // byte-order mark is dropped. Empty for a file that cannot be read.
    static Foundation::String readText(const Foundation::String& path, const Foundation::String& encoding,
                                       Poco::Int32 detectLimit, Poco::Int32 readLimit);
    // The text of the reference's file as loadSubtitle reads it: the first READ_LIMIT bytes, in
    // the given encoding or the one detected from the whole file.
    static Foundation::String subtitleText(const SubtitleReference& reference, const Foundation::String& encoding);
    // The parsed data, sanitized.
    static Foundation::AutoPtr<SubtitleData> sanitized(Foundation::AutoPtr<SubtitleData> data);

private:
    SubtitleLoader(const SubtitleLoader&) = delete;
    SubtitleLoader& operator=(const SubtitleLoader&) = delete;

    // Called with _loadersMutex held.
    static void registerDefaultLoaders();

    static Foundation::List<SubtitleLoader*> _loaders;
    static Poco::Mutex _loadersMutex; // guards _loaders
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
