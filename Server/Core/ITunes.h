// The user's iTunes library: the library file that the shared preference file names first,
// and the music folder read out of it, read again whenever the file has changed. instance()
// is the process-wide object; every operation holds the object's lock, so the iTunes share
// may ask from the loaders' and the watching threads at once.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Apple {

class ITunes
{
public:
    static ITunes& instance();

    // Over the first iTunes library the preference file lists; none when it lists none.
    ITunes();
    // Over the library file at libraryPath ("" for none).
    explicit ITunes(const Foundation::String& libraryPath);

    // Reads the music folder again when the library file's size or modification time differ
    // from the last check (so always on the first call); nothing without a library. Passes on
    // the file-information error of a library that is gone, and the parser's errors; the next
    // call then tries again.
    void checkReload();

    // Reads the music folder from the library file; a library without "Music Folder" leaves
    // it as it was, a folder that cannot be found makes it "".
    void reload();

    // Fixed for the life of the object.
    const Foundation::String& libraryPath() const { return _libraryPath; }

    // The music folder as last read, "" before the first read.
    Foundation::String musicFolder() const;

    // How many times the library file has been read.
    unsigned int reloadCount() const;

private:
    ITunes(const ITunes&) = delete;
    ITunes& operator=(const ITunes&) = delete;

    const Foundation::String _libraryPath;
    mutable Poco::Mutex _mutex; // recursive; guards the fields below
    Foundation::String _musicFolder;
    Poco::Int64 _librarySize;
    Poco::Timestamp _libraryModified;
    unsigned int _reloadCount;
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
