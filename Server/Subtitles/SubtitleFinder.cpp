/*
 * Collects subtitle references for a media file by matching file names and letting the loaders
 * examine the matches. findSubtitlesForFile() sends the media file's folder and then its subtitle
 * folders through processFolder(), which filters names, and processFile(), which asks the loaders
 * and appends to one shared list. analyzeSubtitles() skips the search and hands one given file to
 * the loaders. Both paths can end in tryToSetlanguageFromName(), which reads a language out of the
 * file name.
 */
#include "Server/Subtitles/SubtitleFinder.h"

#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Unicode.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;

namespace {

Foundation::SingletonHolder<SubtitleFinder> holder;

// Searched after the media file's own folder, in this order. File systems here tell letter
// case apart, so "Subs" is found as "subs".
const char* const SUBFOLDERS[] = {"sub", "subs", "subtitle", "subtitles"};

bool startsWith(const String& text, const String& prefix)
{
    return text.str().compare(0, prefix.size(), prefix.str()) == 0;
}

bool endsWith(const String& text, const String& suffix)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.str().compare(text.size() - suffix.size(), suffix.size(), suffix.str()) == 0;
}

// A folder's entries, read afresh on every call: a subtitle file added beside a media file
// must show up the next time its subtitles are looked for, whichever thread looks.
Foundation::List<Foundation::FileInfo> listing(const Poco::Path& folder)
{
    try
    {
        Poco::File node(folder);
        // A missing or unreadable folder, or a plain file that bears a subtitle folder's name,
        // counts as an empty folder.
        if (!node.exists() || !node.canRead() || !node.isDirectory())
            return Foundation::List<Foundation::FileInfo>();
        Poco::Path absolute(folder);
        absolute.makeAbsolute();
        return Foundation::FileInfoProvider::instance().fileInfoForDirectoryItems(
            absolute.toString(Poco::Path::PATH_NATIVE), 0, false);
    }
    catch (const Poco::Exception&)
    {
        return Foundation::List<Foundation::FileInfo>();
    }
}

} // namespace

SubtitleFinder& SubtitleFinder::instance()
{
    return *holder.get();
}

Foundation::Pick<SubtitleFinder::ReferenceList> SubtitleFinder::findSubtitlesForFile(const String& mediaPath)
{
    Poco::Path media(mediaPath.str(), Poco::Path::PATH_NATIVE);
    // Made absolute first so that a bare file name also has a parent folder to list.
    media.makeAbsolute();
    const String baseName = media.getBaseName();
    const String extension = media.getExtension();
    const Poco::Path parent = media.parent();

    ReferenceList references;
    processFolder(parent, baseName, extension, references);

    const Foundation::List<Foundation::FileInfo> entries = listing(parent);
    // The outer loop runs over the names, so the folders come in the order of SUBFOLDERS and not
    // of the listing; "Subs" and "SUBS" side by side are both searched.
    for (const char* subfolder : SUBFOLDERS)
    {
        for (const Foundation::FileInfo& entry : entries)
            if (entry.name.toLowerCaseASCII() == subfolder)
                processFolder(Poco::Path(entry.path.str(), Poco::Path::PATH_NATIVE), baseName, extension, references);
    }
    return Foundation::Pick<ReferenceList>(references);
}

Foundation::Pick<SubtitleFinder::ReferenceList> SubtitleFinder::analyzeSubtitles(const String& mediaPath,
                                                                                const String& subtitlePath)
{
    const String mediaBaseName = Poco::Path(mediaPath.str(), Poco::Path::PATH_NATIVE).getBaseName();
    const Poco::Path subtitle(subtitlePath.str(), Poco::Path::PATH_NATIVE);
    const String fileBaseName = subtitle.getBaseName();

    ReferenceList references;
    for (SubtitleLoader* loader : SubtitleLoader::getAllLoaders())
    {
        ReferenceList found(loader->analyzeFile(subtitle));
        for (SubtitleReference& reference : found)
        {
            // Unlike processFile(), this applies to every reference, even one for which the loader
            // has already set a language.
            tryToSetlanguageFromName(fileBaseName, mediaBaseName, reference);
            references->push_back(reference);
        }
    }
    return Foundation::Pick<ReferenceList>(references);
}

void SubtitleFinder::processFolder(const Poco::Path& folder, const String& baseName, const String& extension,
                                   ReferenceList& references)
{
    const String base = baseName.toLowerCase();
    const String ending = extension.toLowerCase();
    for (const Foundation::FileInfo& item : listing(folder))
    {
        const String name = item.name.toLowerCase();
        // For Film.mkv the name film.en.srt passes, while film.mkv is turned away by its ending,
        // which keeps the media file itself out.
        if (startsWith(name, base) && !endsWith(name, ending))
            processFile(item, baseName, references);
    }
}

void SubtitleFinder::processFile(const Foundation::FileInfo& item, const String& baseName, ReferenceList& references)
{
    const String unknownName = Language::forCode(String()).name;
    const Poco::Path path(item.path.str(), Poco::Path::PATH_NATIVE);
    for (SubtitleLoader* loader : SubtitleLoader::getAllLoaders())
    {
        ReferenceList found(loader->analyzeFile(path));
        // Several references from one file keep what the loader gave them, since the single file
        // name cannot tell them apart.
        if (found.size() == 1)
        {
            SubtitleReference& only = found->front();
            if (only.languageName() == unknownName && only.languageCode().empty())
                tryToSetlanguageFromName(Poco::Path(only.path().str(), Poco::Path::PATH_NATIVE).getBaseName(), baseName,
                                         only);
        }
        references->splice(references->end(), *found);
    }
}

void SubtitleFinder::tryToSetlanguageFromName(const String& fileBaseName, const String& mediaBaseName,
                                              SubtitleReference& reference)
{
    // A name no longer than the media name has nothing left to read, so the reference keeps its
    // language.
    if (mediaBaseName.size() >= fileBaseName.size())
        return;
    // Film.en for the media name Film leaves .en, whose first letter is at 1, so the candidate
    // becomes en.
    const String rest = fileBaseName.substr(mediaBaseName.size());

    // From the first letter on; nothing when there is none or the rest is not UTF-8 (the cut
    // after the media name's bytes may fall inside a character).
    String candidate;
    try
    {
        String::size_type letter = String::npos;
        // The position is counted in bytes, as substr() expects, not in characters: after a
        // two-byte sign the letter is at 2, not 1.
        for (String::UTF8Iterator it = rest.utf8Begin(); it != rest.utf8End(); ++it)
            if (letter == String::npos && Poco::Unicode::isAlpha(static_cast<int>(*it)))
                letter = static_cast<String::size_type>(it.base() - rest.str().begin());
        if (letter != String::npos)
            candidate = rest.substr(letter);
    }
    catch (const Foundation::UTF8::Exception&)
    {
        candidate = String();
    }

    if (Language::forCode(candidate).isUnknown())
        reference.setLanguageName(candidate);
    else
        reference.setLanguageCode(candidate);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
