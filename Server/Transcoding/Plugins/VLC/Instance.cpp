/*
 * Shares one VLC instance among all users by counting uses. getInstance adds a use through the
 * Manager, and each successful call must be matched by one scheduleRelease, whose timer later runs
 * _release; the use that brings the count to zero deletes the instance and with it the hold on the
 * libraries. The factory methods read the version of the loaded VLC and pick the matching
 * structure set.
 */
#include "Instance.h"

#include "AudioDecoderImpl.h"
#include "AudioEncoderImpl.h"
#include "Log.h"
#include "SharedLibraryManager.h"
#include "Structures_3_0.h"
#include "VideoDecoderImpl.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>

#include <atomic>

namespace Vantrell {
namespace VLC {

// Keeps the shared instance and its use count. Lock order: this manager, then the library
// manager (constructing an instance loads the libraries).
class Instance::Manager
{
public:
    static Manager& get()
    {
        static Manager* const manager = new Manager();
        return *manager;
    }

    Instance* acquireInstance(bool* wrongArchitecture)
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        if (_instance)
        {
            ++_usageCount;
            return _instance;
        }
        // If the constructor throws, the assignment never happens: _instance stays null and the
        // next call tries again.
        _instance = new Instance();
        if (wrongArchitecture)
            *wrongArchitecture = SharedLibraryManager::instance().wrongArchitecture();
        // A failed load counts no use, so a caller that got null must not schedule a release.
        if (!_instance->_libVLC.loaded())
        {
            delete _instance;
            _instance = nullptr;
            return nullptr;
        }
        _usageCount = 1;
        return _instance;
    }

    void releaseInstance()
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        if (!_instance)
            throw Poco::IllegalStateException("No VLC instance to release");
        if (--_usageCount == 0)
        {
            delete _instance;
            _instance = nullptr;
        }
    }

private:
    Manager() = default;

    Poco::FastMutex _mutex; // guards _instance and _usageCount
    Instance* _instance = nullptr;
    int _usageCount = 0;
};

namespace {

std::atomic<guint> releaseDelay{Instance::RELEASE_DELAY_MS};

} // namespace

Instance* Instance::getInstance(bool* wrongArchitecture)
{
    try
    {
        return Manager::get().acquireInstance(wrongArchitecture);
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("Error obtaining VLC instance: %s", exception.displayText().c_str());
        return nullptr;
    }
}

gboolean Instance::_release(gpointer)
{
    // An exception must not unwind through GLib's C main loop, which calls this function.
    try
    {
        Manager::get().releaseInstance();
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("Error releasing VLC instance: %s", exception.displayText().c_str());
    }
    // FALSE removes the timer, so one scheduleRelease gives back exactly one use.
    return FALSE;
}

void Instance::scheduleRelease()
{
    // The delay is read here: changing it later doesn't move timers that are already running.
    g_timeout_add(releaseDelay.load(), &Instance::_release, nullptr);
}

void Instance::setReleaseDelayForTesting(guint milliseconds)
{
    releaseDelay.store(milliseconds);
}

Instance::Instance()
{
    if (!_libVLC.loaded())
        return;
    const char* const arguments[] = {"-v", "--ignore-config"};
    _handle = _libVLC.libvlc_new(2, arguments);
}

Instance::~Instance()
{
    // The body runs before _libVLC is destroyed, so the libraries are still held while the handle
    // is released.
    if (_handle)
        _libVLC.libvlc_release(_handle);
}

int Instance::getVersion()
{
    if (!_libVLC.loaded())
        return 0;
    const char* text = _libVLC.libvlc_get_version();
    return versionForText(text ? text : "");
}

AudioDecoder* Instance::newAudioDecoderForCaps(GstCaps* caps)
{
    if (getVersion() == 4)
        return AudioDecoderImpl<Structures_3_0>::newForCaps(caps, _handle);
    return nullptr;
}

VideoDecoder* Instance::newVideoDecoderForCaps(GstCaps* caps, VideoDecoder::Delegate* delegate)
{
    if (getVersion() == 4)
        return VideoDecoderImpl<Structures_3_0>::newForCaps(caps, delegate, _handle);
    // No decoder is made to own the delegate, yet the caller has already handed it over, so it is
    // freed here.
    delete delegate;
    return nullptr;
}

AudioEncoder* Instance::newAudioEncoderForConfig(const AudioEncoder::Config& config)
{
    if (getVersion() == 4)
        return AudioEncoderImpl<Structures_3_0>::newForConfig(config, _handle);
    return nullptr;
}

int Instance::versionForText(const std::string& text)
{
    const std::string::size_type firstDot = text.find('.');
    const std::string major = text.substr(0, firstDot);
    std::string minor;
    if (firstDot != std::string::npos)
    {
        const std::string::size_type secondDot = text.find('.', firstDot + 1);
        // "3.0.24 Vetinari" has dots at 1 and 3, so one character from position 2 gives "0".
        // Without a second dot the rest of the text is the minor part: "3.0" also gives "0".
        minor = text.substr(firstDot + 1, secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1);
    }
    if (major == "2" && minor == "0")
        return 1;
    if (major == "2" && minor == "1")
        return 2;
    if (major == "2" && minor == "2")
        return 3;
    if (major == "3" && minor == "0")
        return 4;
    VLC_LOG_WARNING("Unsupported VLC version %s", text.c_str());
    return 0;
}

} // namespace VLC
} // namespace Vantrell
