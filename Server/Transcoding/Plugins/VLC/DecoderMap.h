// The VLC codecs that become "vlcaudiodecoder_" and "vlcvideodecoder_" elements, one entry per
// distinct VLC codec id of the codec table, in table order. Built once on first use; read without
// locks afterwards.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace Vantrell {
namespace VLC {

class DecoderMap
{
public:
    struct Entry
    {
        enum Type
        {
            Video = 0,
            Audio = 1
        };

        Entry(Type type, GstCaps* caps, const std::string& shortName, guint32 vlcCodec, const std::string& moduleName);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Type type;
        GstCaps* caps;          // owned
        std::string shortName;  // the element name's suffix
        guint32 vlcCodec;       // fourcc in VLC's byte order
        std::string moduleName; // the VLC module asked for by name; empty for any
    };

    static DecoderMap& instance();

    // The first entry whose caps can intersect caps; null when none can.
    const Entry* entryForCaps(const GstCaps* caps) const;

    const std::vector<Entry*>& entries() const { return _entries; }

private:
    DecoderMap();
    DecoderMap(const DecoderMap&) = delete;
    DecoderMap& operator=(const DecoderMap&) = delete;

    std::vector<Entry*> _entries; // owned, never freed: elements keep them as class data
};

} // namespace VLC
} // namespace Vantrell
