// The VLC encoders that become "vlcaudioencoder_" elements: AAC ("mp4") and AC-3 ("ac3"), both
// through VLC's FFmpeg module. Built once on first use; read without locks afterwards.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace Vantrell {
namespace VLC {

class EncoderMap
{
public:
    struct Entry
    {
        enum Type
        {
            Audio = 0
        };

        Entry(Type type, guint32 vlcCodec, const std::string& name, GstCaps* caps, gint32 frameSize,
              const std::string& moduleName);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Type type;
        guint32 vlcCodec;       // fourcc in VLC's byte order
        std::string name;       // the element name's suffix
        GstCaps* caps;          // owned
        gint32 frameSize;       // samples per channel in one frame; -1 for no fixed size
        std::string moduleName; // the VLC module asked for by name
    };

    static EncoderMap& instance();

    const std::vector<Entry*>& entries() const { return _entries; }

private:
    EncoderMap();
    EncoderMap(const EncoderMap&) = delete;
    EncoderMap& operator=(const EncoderMap&) = delete;

    std::vector<Entry*> _entries; // owned, never freed: elements keep them as class data
};

} // namespace VLC
} // namespace Vantrell
