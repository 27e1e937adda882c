/*
 * Builds the list of decodable codecs from the codec table on first use and finds the entry that
 * fits given caps. The constructor walks the table's VLC codec ids, turns each id's caps string
 * into GstCaps and stores an entry with its media type, name and preferred module.
 */
#include "DecoderMap.h"

#include "CodecTable.h"

namespace Vantrell {
namespace VLC {

DecoderMap::Entry::Entry(Type type, GstCaps* caps, const std::string& shortName, guint32 vlcCodec,
                         const std::string& moduleName)
    : type(type), caps(caps), shortName(shortName), vlcCodec(vlcCodec), moduleName(moduleName)
{
}

DecoderMap::Entry::~Entry()
{
    if (caps)
        gst_caps_unref(caps);
}

DecoderMap& DecoderMap::instance()
{
    // A function-local static is made once, under the compiler's lock.
    static DecoderMap* const map = new DecoderMap();
    return *map;
}

DecoderMap::DecoderMap()
{
    guint32* ids = vn_get_all_vlc_codec_ids();
    // The id list ends with a zero.
    for (guint32* id = ids; id && *id; ++id)
    {
        const CodecEntry* row = vn_codec_entry_for_vlc_codec_id(*id);
        char* caps = vn_get_caps_for_vlc_codec_id(*id);
        char* shortName = vn_get_short_name_for_vlc_codec_id(*id);
        // An id that lacks a row, caps or a short name is skipped, as is one whose caps don't
        // parse.
        if (row && caps && shortName)
        {
            GstCaps* parsed = gst_caps_from_string(caps);
            if (parsed)
            {
                // The entry takes over the reference to parsed.
                const Entry::Type type = row->kind == VN_CODEC_KIND_VIDEO ? Entry::Video : Entry::Audio;
                const std::string module = *id == VN_VLC_FOURCC('m', 'p', '4', 'a') ? "ffmpeg" : "";
                _entries.push_back(new Entry(type, parsed, shortName, *id, module));
            }
        }
        g_free(caps);
        g_free(shortName);
    }
    g_free(ids);
}

const DecoderMap::Entry* DecoderMap::entryForCaps(const GstCaps* caps) const
{
    // Where several entries overlap, table order decides.
    for (const Entry* entry : _entries)
    {
        if (gst_caps_can_intersect(entry->caps, caps))
            return entry;
    }
    return nullptr;
}

} // namespace VLC
} // namespace Vantrell
