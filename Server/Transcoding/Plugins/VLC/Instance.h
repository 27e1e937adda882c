// The one shared VLC instance (libvlc_new), handed out with a use count. Users give it back
// ten minutes after their last use through _release on the GLib default main context, so that
// VLC stays loaded between playbacks. getInstance may be called from any thread.
#pragma once

#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "LibVLC.h"
#include "VideoDecoder.h"

#include <glib.h>

#include <string>

namespace Vantrell {
namespace VLC {

class Instance
{
public:
    class Manager;

    // The shared instance with one more use, made when there is none; null when VLC is absent
    // or can't be loaded. wrongArchitecture, when given, receives whether loading failed
    // because VLC is built for another processor (set whenever a new instance had to be made).
    static Instance* getInstance(bool* wrongArchitecture = nullptr);

    // A GLib source function: gives one use of the shared instance back. Returns FALSE.
    static gboolean _release(gpointer unused);

    // Schedules _release on the default main context after the release delay: the way every
    // user gives its use back.
    static void scheduleRelease();

    // How long after its last use the instance stays (600000 ms); tests shorten it.
    static const guint RELEASE_DELAY_MS = 600000;
    static void setReleaseDelayForTesting(guint milliseconds);

    // 4 for VLC 3.0; 1, 2 and 3 for 2.0, 2.1 and 2.2 (nothing is built for those); 0 with a
    // warning for anything else. Read from VLC on every call.
    int getVersion();

    // The version number for a version text ("3.0.24 Vetinari" gives 4).
    static int versionForText(const std::string& text);

    // Decoders and encoders for the loaded VLC version, owned by the caller; null for a version
    // nothing is built for. The video decoder takes the delegate over in every case.
    AudioDecoder* newAudioDecoderForCaps(GstCaps* caps);
    VideoDecoder* newVideoDecoderForCaps(GstCaps* caps, VideoDecoder::Delegate* delegate);
    AudioEncoder* newAudioEncoderForConfig(const AudioEncoder::Config& config);

    // The libvlc instance; null when libvlc_new failed.
    libvlc_instance_t* handle() const { return _handle; }

    virtual ~Instance();

private:
    Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    LibVLC _libVLC;
    libvlc_instance_t* _handle = nullptr;
};

} // namespace VLC
} // namespace Vantrell
