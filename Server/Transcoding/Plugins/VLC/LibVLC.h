// The libvlc entry points that create and describe a VLC instance. Holds one use of the VLC
// libraries while loaded; owned by one VLC::Instance.
#pragma once

struct libvlc_instance_t;

namespace Vantrell {
namespace VLC {

class LibVLC
{
public:
    // Takes a use of the libraries and resolves the three entry points; not loaded when VLC is
    // absent. A missing entry point throws Poco's NotFoundException.
    LibVLC();
    ~LibVLC();

    bool loaded() const { return _loaded; }

    libvlc_instance_t* (*libvlc_new)(int argc, const char* const* argv) = nullptr;
    void (*libvlc_release)(libvlc_instance_t* instance) = nullptr;
    const char* (*libvlc_get_version)() = nullptr;

private:
    LibVLC(const LibVLC&) = delete;
    LibVLC& operator=(const LibVLC&) = delete;

    bool _loaded = false;
};

} // namespace VLC
} // namespace Vantrell
