/* The codec table: every compressed audio and video format the system knows, with the identifiers
 * three codec worlds give it (GStreamer caps, VLC codec id, platform codec types). Constant data
 * and plain lookups without state, safe from any thread. Strings the lookups return are newly
 * allocated with GLib; release them with g_free. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Four characters as a VLC codec id: the first character in the lowest byte. */
#define VN_VLC_FOURCC(a, b, c, d) \
    ((guint32)(guint8)(a) | ((guint32)(guint8)(b) << 8) | ((guint32)(guint8)(c) << 16) | ((guint32)(guint8)(d) << 24))

/* Four characters as a platform codec type: the first character in the highest byte. */
#define VN_OS_FOURCC(a, b, c, d) \
    (((guint32)(guint8)(a) << 24) | ((guint32)(guint8)(b) << 16) | ((guint32)(guint8)(c) << 8) | (guint32)(guint8)(d))

enum
{
    VN_CODEC_KIND_END = 0,
    VN_CODEC_KIND_VIDEO = 1,
    VN_CODEC_KIND_AUDIO = 2
};

#define VN_MAX_OS_TYPES 10
#define VN_CODEC_ENTRY_COUNT 75

typedef struct
{
    int kind;
    const char* display_name;
    const char* short_name;
    const char* caps;
    guint32 vlc_codec_id;
    guint32 os_types[VN_MAX_OS_TYPES + 1]; /* 0-terminated */
    guint32 vt_codec_type;
} CodecEntry;

/* The first row; rows follow until the one whose kind is VN_CODEC_KIND_END. */
const CodecEntry* vn_get_all_codec_entries(void);

/* Whether the row stands for hardware-only decoding (its short name ends in "_hw"). */
gboolean vn_codec_entry_requires_hw_acceleration(const CodecEntry* entry);

/* VN_CODEC_ENTRY_COUNT + 1 slots: each distinct non-zero VLC id in order of first appearance,
 * then zeros. */
guint32* vn_get_all_vlc_codec_ids(void);

/* The caps of every row with that VLC id joined by ";", or NULL. */
char* vn_get_caps_for_vlc_codec_id(guint32 vlc_codec_id);

/* The short names of every row with that VLC id joined by "_", or NULL. */
char* vn_get_short_name_for_vlc_codec_id(guint32 vlc_codec_id);

/* The first row with that VLC id, or NULL. */
const CodecEntry* vn_codec_entry_for_vlc_codec_id(guint32 vlc_codec_id);

/* The caps of every row whose platform type list holds the type, joined by ";", or NULL. */
char* vn_get_caps_for_os_type(guint32 os_type);

G_END_DECLS
