/*
 * Builds the fixed list of audio encoder entries on first use; each entry owns the caps made for
 * it here.
 */
#include "EncoderMap.h"

#include "CodecTable.h"

namespace Vantrell {
namespace VLC {

EncoderMap::Entry::Entry(Type type, guint32 vlcCodec, const std::string& name, GstCaps* caps, gint32 frameSize,
                         const std::string& moduleName)
    : type(type), vlcCodec(vlcCodec), name(name), caps(caps), frameSize(frameSize), moduleName(moduleName)
{
}

EncoderMap::Entry::~Entry()
{
    if (caps)
        gst_caps_unref(caps);
}

EncoderMap& EncoderMap::instance()
{
    // Never deleted, so pointers to entries stay valid even while the process exits.
    static EncoderMap* const map = new EncoderMap();
    return *map;
}

EncoderMap::EncoderMap()
{
    // The entry takes over the reference that gst_caps_from_string returns; its destructor gives
    // it back.
    _entries.push_back(new Entry(Entry::Audio, VN_VLC_FOURCC('m', 'p', '4', 'a'), "mp4",
                                 gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=(string)raw,channels={1,2}"),
                                 1024, "ffmpeg"));
    _entries.push_back(new Entry(Entry::Audio, VN_VLC_FOURCC('a', 'c', '-', '3'), "ac3",
                                 gst_caps_from_string("audio/x-ac3,channels=6"), 1536, "ffmpeg"));
}

} // namespace VLC
} // namespace Vantrell
