// Finds the libvlc and libvlccore of an installed VLC 3.0 in the library folders and points VLC
// at its plug-in folder ("VLC_PLUGIN_PATH"). The process-wide locator lives until exit and is
// not synchronised: its one caller, the library manager, runs it under its own lock.
#pragma once

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <string>
#include <vector>

namespace Vantrell {
namespace VLC {

class LibraryLocator
{
public:
    // Where an installation is looked for, in the order of the search's steps.
    struct SearchFolders
    {
        std::vector<std::string> multiarch; // asked first, and alone while a failure is recent
        std::vector<std::string> others;    // the other library folders under /usr/local and /usr
        std::string buildLibdir;            // libvlc's libdir when the program was built
        static SearchFolders system();
    };

    explicit LibraryLocator(const SearchFolders& folders = SearchFolders::system());

    // The process-wide locator that findVLCLibraries asks.
    static LibraryLocator& instance();

    // True when both libraries are known and valid after the call; costs two existence checks
    // and two size reads while the installation stays unchanged.
    bool locate();

    // Tries each folder in turn with processPath until one is accepted.
    bool queryInScope(const std::vector<std::string>& folders);

    // Accepts or refuses one library folder; on acceptance sets both paths and sizes and
    // "VLC_PLUGIN_PATH".
    bool processPath(const std::string& folder);

    // The file's size, or -1 when it can't be read.
    static Poco::Int64 fileSizeForPath(const std::string& path);

    // Tells the user, once per process, that a folder holding ':' is refused.
    static void displayColonErrorMessage(const std::string& path);

    const std::string& libVLC() const { return _libVLC; }
    const std::string& libVLCCore() const { return _libVLCCore; }

    // Test hooks: search elsewhere (forgetting what was found and the last failure), and make
    // the last failure look older than it is.
    void setSearchFolders(const SearchFolders& folders);
    void moveLastAttemptBack(Poco::Timestamp::TimeDiff microseconds);

    // The libvlccore soname version an installation must have.
    static const int LIBVLCCORE_SONAME = 9;

private:
    void forget();

    SearchFolders _folders;
    std::string _libVLC;
    std::string _libVLCCore;
    Poco::Int64 _libVLCSize = -1;
    Poco::Int64 _libVLCCoreSize = -1;
    bool _failedBefore = false;
    Poco::Timestamp _lastAttempt; // when the last complete search failed; valid with _failedBefore
};

// The two library paths of the installation found; false (arguments untouched) when none is.
bool findVLCLibraries(std::string& libVLC, std::string& libVLCCore);

} // namespace VLC
} // namespace Vantrell
