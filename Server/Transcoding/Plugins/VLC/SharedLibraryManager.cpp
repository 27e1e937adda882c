/*
 * Loads libvlc and libvlccore as a pair behind one use count. retain() searches and loads at count
 * zero and otherwise just counts; release() counts down and unloads at zero. The getters and the
 * symbol lookup throw at count zero, so a caller retains first and releases after its last use.
 */
#include "SharedLibraryManager.h"

#include "LibraryLocator.h"
#include "Log.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace VLC {

namespace {

bool isWrongArchitecture(const std::string& text)
{
    // dlopen says "wrong ELF class" for a library of the other word size.
    return text.find("wrong architecture") != std::string::npos || text.find("wrong ELF class") != std::string::npos;
}

} // namespace

SharedLibraryManager& SharedLibraryManager::instance()
{
    // A local static is initialized once even when threads race here. The object is never deleted,
    // so no destructor unloads the libraries at process exit.
    static SharedLibraryManager* const manager = new SharedLibraryManager();
    return *manager;
}

bool SharedLibraryManager::retain()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_usageCount > 0)
    {
        ++_usageCount;
        return true;
    }
    // Cleared before the search, so a missing VLC doesn't report an architecture failure left from
    // an earlier attempt.
    _wrongArchitecture = false;
    try
    {
        std::string libVLCPath;
        std::string libVLCCorePath;
        if (!findVLCLibraries(libVLCPath, libVLCCorePath))
            return false;
        _libVLC.load(libVLCPath);
        _libVLCCore.load(libVLCCorePath);
        ++_usageCount;
        return true;
    }
    catch (const Poco::Exception& exception)
    {
        // Half a pair stays unusable, and a loaded library would refuse the next attempt.
        unloadAll();
        if (isWrongArchitecture(exception.displayText()))
        {
            VLC_LOG_ERROR("Could not load VLC libraries - wrong architecture detected. Please install universal "
                          "build of VLC");
            _wrongArchitecture = true;
        }
        else
        {
            VLC_LOG_ERROR("Error while trying to load VLC libraries: %s", exception.displayText().c_str());
        }
        return false;
    }
}

void SharedLibraryManager::release()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_usageCount == 0)
        throw Poco::IllegalStateException("Can't release SharedLibraryManager with usageCount == 0");
    // From two uses, the first release leaves 1 and keeps the libraries; the second reaches 0 and
    // unloads them, and symbol addresses resolved earlier become invalid.
    if (--_usageCount == 0)
        unloadAll();
}

Poco::SharedLibrary& SharedLibraryManager::getLibVLC()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_usageCount == 0)
        throw Poco::IllegalStateException("Can't get library with usageCount == 0");
    return _libVLC;
}

Poco::SharedLibrary& SharedLibraryManager::getLibVLCCore()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_usageCount == 0)
        throw Poco::IllegalStateException("Can't get library with usageCount == 0");
    return _libVLCCore;
}

bool SharedLibraryManager::wrongArchitecture()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _wrongArchitecture;
}

void* SharedLibraryManager::lookUpVLCCore(const char* symbol, bool required)
{
    // Outside the try block, so a zero count throws even for an optional symbol. The getter locks
    // the mutex itself, so this method must not hold it.
    Poco::SharedLibrary& library = getLibVLCCore();
    try
    {
        return library.getSymbol(symbol);
    }
    catch (const Poco::Exception&)
    {
        if (required)
            throw;
        return nullptr;
    }
}

// Takes no lock: retain() and release() call it with the mutex held.
void SharedLibraryManager::unloadAll()
{
    if (_libVLC.isLoaded())
        _libVLC.unload();
    if (_libVLCCore.isLoaded())
        _libVLCCore.unload();
}

} // namespace VLC
} // namespace Vantrell
