// Loads libvlc and libvlccore with a use count and unloads them when the last use is given back.
// Process-wide, never freed; every operation may be called from any thread.
#pragma once

#include <Poco/Mutex.h>
#include <Poco/SharedLibrary.h>

#include <string>

namespace Vantrell {
namespace VLC {

class SharedLibraryManager
{
public:
    static SharedLibraryManager& instance();

    // Takes one use, loading both libraries when none was held. False when VLC is absent or
    // can't be loaded (the count then stays as it was).
    bool retain();

    // Gives one use back; the last one unloads both libraries. Throws Poco::IllegalStateException
    // when no use is held.
    void release();

    // The loaded libraries; Poco::IllegalStateException when no use is held.
    Poco::SharedLibrary& getLibVLC();
    Poco::SharedLibrary& getLibVLCCore();

    // Resolves one libvlccore symbol into pointer. A missing required symbol throws (Poco's
    // NotFoundException); a missing optional one gives null.
    template <class Function>
    void getVLCCoreMethod(Function& pointer, const char* symbol, bool required)
    {
        pointer = reinterpret_cast<Function>(lookUpVLCCore(symbol, required));
    }

    // Whether the last attempt to load failed because the libraries are built for another
    // processor.
    bool wrongArchitecture();

private:
    SharedLibraryManager() = default;
    SharedLibraryManager(const SharedLibraryManager&) = delete;
    SharedLibraryManager& operator=(const SharedLibraryManager&) = delete;

    void* lookUpVLCCore(const char* symbol, bool required);
    void unloadAll();

    Poco::FastMutex _mutex; // guards the fields below, held through the search and the loading
    int _usageCount = 0;
    bool _wrongArchitecture = false;
    Poco::SharedLibrary _libVLC;
    Poco::SharedLibrary _libVLCCore;
};

} // namespace VLC
} // namespace Vantrell
