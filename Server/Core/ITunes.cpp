/*
 * Keeps a cached copy of the music folder and refreshes it on demand. checkReload() compares the
 * library file's size and time with the remembered ones and calls reload(), which parses the file;
 * musicFolder() then returns a copy. Because reload() locks again under checkReload(), the mutex
 * has to be recursive.
 */
#include "Server/Core/ITunes.h"

#include "Server/Core/ApplePaths.h"
#include "Server/Core/PropertyListParser.h"
#include "Server/Core/SimplePropertyListHandlers.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

using Foundation::String;

namespace {

Foundation::SingletonHolder<ITunes> holder;

String firstITunesLibrary()
{
    const Foundation::List<String> paths(Paths::instance().recentDatabasePaths(Paths::ITunesApp));
    // front() needs an element, so an empty list becomes the "" that checkReload() takes as no
    // library.
    return paths.empty() ? String() : paths->front();
}

} // namespace

ITunes& ITunes::instance()
{
    return *holder.get();
}

ITunes::ITunes()
    : ITunes(firstITunesLibrary())
{
}

// No file has size -1, so the first check differs and reads even an empty file.
ITunes::ITunes(const String& libraryPath)
    : _libraryPath(libraryPath)
    , _librarySize(-1)
    , _reloadCount(0)
{
}

void ITunes::checkReload()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_libraryPath.empty())
        return;
    // With links resolved, size and time are those of the real file, not of the link.
    const Foundation::FileInfo info = Foundation::FileInfoProvider::instance().fileInfoForPath(
        _libraryPath, Foundation::FileInfoProvider::RESOLVE_SYMBOLIC_LINKS | Foundation::FileInfoProvider::RESOLVE_ALIASES);
    const Poco::Int64 size = static_cast<Poco::Int64>(info.size);
    if (size != _librarySize || info.modificationTime != _libraryModified)
        reload();
    // Only after a good read: a failed one is tried again at the next check.
    _librarySize = size;
    _libraryModified = info.modificationTime;
}

void ITunes::reload()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    SimpleStringParser::Ptr musicFolder(new SimpleStringParser);
    SimpleDictionaryParser::Ptr library(new SimpleDictionaryParser);
    library->parsers["Music Folder"] = musicFolder;
    // Counted before the parse, so a read that throws counts too; the old folder then stays.
    ++_reloadCount;
    PropertyListParser::parse(_libraryPath, library);
    if (musicFolder->hasValue)
        _musicFolder = Foundation::Bookmark::withURL(musicFolder->value, String()).resolvePath(true);
}

String ITunes::musicFolder() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _musicFolder;
}

unsigned int ITunes::reloadCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _reloadCount;
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
