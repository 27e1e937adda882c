#include "LibVLC.h"

#include "Log.h"
#include "SharedLibraryManager.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace VLC {

LibVLC::LibVLC()
{
    SharedLibraryManager& manager = SharedLibraryManager::instance();
    if (!manager.retain())
        return;
    // A missing entry point keeps the use: the libraries stay loaded, as a broken VLC is
    // not worth searching for again.
    Poco::SharedLibrary& library = manager.getLibVLC();
    libvlc_new = reinterpret_cast<decltype(libvlc_new)>(library.getSymbol("libvlc_new"));
    libvlc_release = reinterpret_cast<decltype(libvlc_release)>(library.getSymbol("libvlc_release"));
    libvlc_get_version = reinterpret_cast<decltype(libvlc_get_version)>(library.getSymbol("libvlc_get_version"));
    _loaded = true;
}

LibVLC::~LibVLC()
{
    if (!_loaded)
        return;
    try
    {
        SharedLibraryManager::instance().release();
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("Error releasing VLC libraries: %s", exception.displayText().c_str());
    }
}

} // namespace VLC
} // namespace Vantrell
