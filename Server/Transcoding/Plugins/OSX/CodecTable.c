/* The codec table and its lookups. Row order is part of the contract: joined lookups follow it
 * and single-row lookups return the first match. */
#include "CodecTable.h"

/* These four shorthands exist only to keep the rows below short. They are undefined right after
   the table, so names as general as VIDEO or OS cannot clash with code further down. */
#define VIDEO VN_CODEC_KIND_VIDEO
#define AUDIO VN_CODEC_KIND_AUDIO
/* The two four-character macros pack in opposite byte orders, so the same letters give different
   numbers in the two columns. VLC('h','2','6','4') is 0x34363268, with 'h' in the lowest byte. */
#define VLC VN_VLC_FOURCC
/* Here the first letter lands in the highest byte: OS('a','v','c','1') is 0x61766331. A code
   written with the wrong macro still compiles but no longer matches the ids that callers look up. */
#define OS VN_OS_FOURCC

/* Each row gives kind, display name, short name, caps, VLC id, the zero-terminated platform types
   and the vt_codec_type value. The 75 rows are 74 formats and the end row, so a new format goes
   before the end row and VN_CODEC_ENTRY_COUNT grows with it. A list of platform types holds at
   most ten codes, because the eleventh slot is kept for the terminating zero. Rows whose short
   name ends in "_hw" carry neither a VLC id nor platform types, so a search for a real code finds
   only their software twins. */
static const CodecEntry entries[VN_CODEC_ENTRY_COUNT] = {
    /* 0 */ {VIDEO, "H.264 - AVC", "h264_avc",
        "video/x-h264,stream-format=avc,parsed=true,alignment=au",
        VLC('h','2','6','4'), {OS('a','v','c','1'), 0}, OS('a','v','c','1')},
    /* 1 */ {VIDEO, "H.264 - AVC", "h264_avc_hw",
        "video/x-h264,stream-format=avc,parsed=true,alignment=au",
        0, {0}, OS('a','v','c','1')},
    /* 2 */ {VIDEO, "H.265 - HEVC", "h265_hvc1",
        "video/x-h265,stream-format=(string) { hvc1  },parsed=true,alignment=au",
        VLC('h','e','v','c'), {0}, 0},
    /* 3 */ {VIDEO, "H.263", "h263",
        "video/x-h263",
        VLC('h','2','6','3'), {OS('h','2','6','3'), OS('H','2','6','3'), OS('s','2','6','3'), OS('U','2','6','3'), 0}, OS('h','2','6','3')},
    /* 4 */ {VIDEO, "MPEG 1", "mpeg1",
        "video/mpeg,mpegversion=1,systemstream=false,parsed=true",
        VLC('m','p','g','v'), {OS('m','1','v','1'), 0}, OS('m','p','1','v')},
    /* 5 */ {VIDEO, "MPEG 2", "mpeg2",
        "video/mpeg,mpegversion=2,systemstream=false,parsed=true",
        VLC('m','p','g','v'), {OS('m','2','v','1'), 0}, OS('m','p','2','v')},
    /* 6 */ {VIDEO, "MPEG 2", "mpeg2_hw",
        "video/mpeg,mpegversion=2,systemstream=false,parsed=true",
        0, {0}, 0},
    /* 7 */ {VIDEO, "MPEG 4", "mpeg4",
        "video/mpeg,mpegversion=4,systemstream=false,parsed=true",
        VLC('m','p','4','v'), {OS('m','p','4','v'), 0}, OS('m','p','4','v')},
    /* 8 */ {VIDEO, "DivX 3", "divx3",
        "video/x-divx,divxversion=3",
        VLC('D','I','V','3'), {OS('D','I','V','3'), 0}, 0},
    /* 9 */ {VIDEO, "DivX 4", "divx4",
        "video/x-divx,divxversion=4",
        VLC('m','p','4','v'), {OS('m','p','4','v'), 0}, OS('m','p','4','v')},
    /* 10 */ {VIDEO, "DivX 5", "divx5",
        "video/x-divx,divxversion=5",
        VLC('m','p','4','v'), {OS('m','p','4','v'), 0}, OS('m','p','4','v')},
    /* 11 */ {VIDEO, "MSMPEG 1", "msmpeg1",
        "video/x-msmpeg,msmpegversion=41",
        VLC('D','I','V','1'), {OS('D','I','V','1'), 0}, 0},
    /* 12 */ {VIDEO, "MSMPEG 2", "msmpeg2",
        "video/x-msmpeg,msmpegversion=42",
        VLC('D','I','V','2'), {OS('D','I','V','2'), 0}, 0},
    /* 13 */ {VIDEO, "MSMPEG 3", "msmpeg3",
        "video/x-msmpeg,msmpegversion=43",
        VLC('D','I','V','3'), {OS('D','I','V','3'), 0}, 0},
    /* 14 */ {VIDEO, "Cinepak", "cinepak",
        "video/x-cinepak",
        VLC('C','V','I','D'), {OS('c','v','i','d'), 0}, 0},
    /* 15 */ {VIDEO, "Sorenson 1", "sorenson1",
        "video/x-svq,svqversion=1",
        VLC('S','V','Q','1'), {OS('S','V','Q','1'), 0}, 0},
    /* 16 */ {VIDEO, "Sorenson 3", "sorenson3",
        "video/x-svq,svqversion=3",
        VLC('S','V','Q','3'), {OS('S','V','Q','3'), 0}, 0},
    /* 17 */ {VIDEO, "DV Video", "dvvideo",
        "video/x-dv, systemstream=(boolean)false",
        VLC('d','v',' ',' '), {OS('d','v','c','p'), OS('d','v','c',' '), OS('d','v','s','d'), OS('D','V','S','D'), OS('d','v','c','s'), OS('D','V','C','S'), OS('d','v','2','5'), OS('d','v','p','p'), 0}, 0},
    /* 18 */ {VIDEO, "Apple Intermediate Codec", "aic",
        "video/x-prores",
        VLC('a','p','c','n'), {OS('a','p','c','h'), 0}, OS('a','p','c','h')},
    /* 19 */ {VIDEO, "Apple Intermediate Codec", "aic2",
        "video/x-apple-intermediate-codec",
        VLC('i','c','o','d'), {OS('i','c','o','d'), 0}, OS('i','c','o','d')},
    /* 20 */ {VIDEO, "WMV 1", "wmv1",
        "video/x-wmv,wmvversion=1",
        VLC('W','M','V','1'), {OS('W','M','V','1'), 0}, 0},
    /* 21 */ {VIDEO, "WMV 2", "wmv2",
        "video/x-wmv,wmvversion=2",
        VLC('W','M','V','2'), {OS('W','M','V','2'), 0}, 0},
    /* 22 */ {VIDEO, "WMV 3", "wmv3",
        "video/x-wmv,wmvversion=3,format=WMV3",
        VLC('W','M','V','3'), {OS('W','M','V','3'), 0}, 0},
    /* 23 */ {VIDEO, "WMV 3", "wmv3_hw",
        "video/x-wmv,wmvversion=3,format=WMV3",
        0, {0}, 0},
    /* 24 */ {VIDEO, "WMV 3 (WMVA)", "wmv3_wmva",
        "video/x-wmv,wmvversion=3,format=WMVA",
        VLC('V','C','-','1'), {0}, 0},
    /* 25 */ {VIDEO, "WMV 3 (VC-1)", "wmv3_vc1",
        "video/x-wmv,wmvversion=3,format=WVC1,parsed=true",
        VLC('V','C','-','1'), {0}, 0},
    /* 26 */ {VIDEO, "WMV 3 (VC-1)", "wmv3_vc1_hw",
        "video/x-wmv,wmvversion=3,format=WVC1,parsed=true",
        0, {0}, 0},
    /* 27 */ {VIDEO, "Sorenson H.263 (FLV1)", "flv1",
        "video/x-flash-video,flvversion=1",
        VLC('F','L','V','1'), {OS('F','L','V','1'), 0}, 0},
    /* 28 */ {VIDEO, "Flash Screen Video", "flashsv",
        "video/x-flash-screen",
        VLC('F','S','V','1'), {OS('F','S','V','1'), 0}, 0},
    /* 29 */ {VIDEO, "On 2 VP6", "vp6",
        "video/x-vp6",
        VLC('V','P','6','2'), {OS('V','P','6','0'), OS('V','P','6','1'), OS('V','P','6','2'), 0}, 0},
    /* 30 */ {VIDEO, "On 2 VP6 in flash", "vp6f",
        "video/x-vp6-flash",
        VLC('V','P','6','F'), {OS('F','L','V','4'), OS('V','P','6','F'), 0}, 0},
    /* 31 */ {VIDEO, "On 2 VP6 Alpha", "vp6a",
        "video/x-vp6-alpha",
        VLC('V','P','6','A'), {OS('V','P','6','A'), 0}, 0},
    /* 32 */ {VIDEO, "On 2 VP8 (WebM)", "vp8",
        "video/x-vp8",
        VLC('V','P','8','0'), {OS('V','P','8','0'), 0}, 0},
    /* 33 */ {VIDEO, "Fraps", "fraps",
        "video/x-fraps",
        VLC('F','P','S','1'), {OS('F','P','S','1'), 0}, 0},
    /* 34 */ {VIDEO, "Indeo 2", "indeo2",
        "video/x-indeo,indeoversion=2",
        VLC('I','V','2','0'), {OS('R','T','2','1'), 0}, 0},
    /* 35 */ {VIDEO, "Indeo 3", "indeo3",
        "video/x-indeo,indeoversion=3",
        VLC('I','V','3','1'), {OS('I','V','3','2'), OS('i','v','3','2'), OS('I','V','3','1'), OS('i','v','3','1'), 0}, 0},
    /* 36 */ {VIDEO, "Indeo 5", "indeo5",
        "video/x-indeo,indeoversion=5",
        VLC('I','V','5','0'), {OS('I','V','5','0'), OS('i','v','5','0'), 0}, 0},
    /* 37 */ {VIDEO, "Dirac", "dirac",
        "video/x-dirac",
        0, {0}, 0},
    /* 38 */ {VIDEO, "Theora", "theora",
        "video/x-theora",
        VLC('t','h','e','o'), {OS('P','e','T','h'), 0}, 0},
    /* 39 */ {VIDEO, "Techsmith Screen Capture", "techsmith",
        "video/x-camtasia",
        VLC('T','S','C','C'), {OS('t','s','c','c'), 0}, 0},
    /* 40 */ {VIDEO, "Real Video 1", "rv1",
        "video/x-pn-realvideo,rmversion=1",
        VLC('R','V','1','0'), {0}, 0},
    /* 41 */ {VIDEO, "Real Video 2", "rv2",
        "video/x-pn-realvideo,rmversion=2",
        VLC('R','V','2','0'), {0}, 0},
    /* 42 */ {VIDEO, "Real Video 3", "rv3",
        "video/x-pn-realvideo,rmversion=3",
        VLC('R','V','3','0'), {0}, 0},
    /* 43 */ {VIDEO, "Real Video 4", "rv4",
        "video/x-pn-realvideo,rmversion=4",
        VLC('R','V','4','0'), {0}, 0},
    /* 44 */ {VIDEO, "Digital Nonlinear Extensible High Definition (DNxHD)", "dnxhd",
        "video/x-dnxhd",
        VLC('A','V','d','n'), {OS('A','V','d','n'), 0}, 0},
    /* 45 */ {VIDEO, "MJPEG", "mjpeg",
        "image/jpeg",
        VLC('M','J','P','G'), {0}, 0},
    /* 46 */ {AUDIO, "MP3", "mp3",
        "audio/mpeg,mpegversion=1,layer=3,parsed=true",
        VLC('m','p','g','a'), {OS('.','m','p','3'), 0}, 0},
    /* 47 */ {AUDIO, "MP2", "mp2",
        "audio/mpeg,mpegversion=1,layer=2,parsed=true",
        VLC('m','p','g','a'), {OS('.','m','p','2'), 0}, 0},
    /* 48 */ {AUDIO, "Apple Lossless Audio Codec", "alac",
        "audio/x-alac",
        VLC('a','l','a','c'), {OS('a','l','a','c'), 0}, 0},
    /* 49 */ {AUDIO, "AAC", "aac",
        "audio/mpeg,mpegversion={2,4},framed=true,stream-format={raw}",
        VLC('m','p','4','a'), {OS('m','p','4','a'), OS('a','a','c',' '), 0}, 0},
    /* 50 */ {AUDIO, "WMA 1", "wma1",
        "audio/x-wma,wmaversion=1",
        VLC('W','M','A','1'), {OS('W','M','A','1'), 0}, 0},
    /* 51 */ {AUDIO, "WMA 2", "wma2",
        "audio/x-wma,wmaversion=2",
        VLC('W','M','A','2'), {OS('W','M','A','2'), 0}, 0},
    /* 52 */ {AUDIO, "WMA 3", "wma3",
        "audio/x-wma,wmaversion=3",
        VLC('W','M','A','P'), {OS('W','M','A','3'), 0}, 0},
    /* 53 */ {AUDIO, "WMA Voice", "wms",
        "audio/x-wms",
        VLC('W','M','A','S'), {0}, 0},
    /* 54 */ {AUDIO, "AC-3", "ac3",
        "audio/x-ac3,framed=(boolean)true",
        VLC('a','5','2',' '), {OS('A','C','-','3'), 0}, 0},
    /* 55 */ {AUDIO, "E-AC3", "eac3",
        "audio/x-eac3,framed=(boolean)true",
        VLC('e','a','c','3'), {OS('C','A','C','3'), 0}, 0},
    /* 56 */ {AUDIO, "DTS", "dts",
        "audio/x-dts,framed=true",
        VLC('d','t','s',' '), {OS('D','T','S',' '), 0}, 0},
    /* 57 */ {AUDIO, "Vorbis", "vorbis",
        "audio/x-vorbis",
        VLC('v','o','r','b'), {0}, 0},
    /* 58 */ {AUDIO, "QDM2", "qdm2",
        "audio/x-qdm2",
        VLC('Q','D','M','2'), {OS('Q','D','M','2'), 0}, 0},
    /* 59 */ {AUDIO, "GSM Audio", "gsm",
        "audio/x-gsm",
        VLC('g','s','m',' '), {OS('a','g','s','m'), 0}, 0},
    /* 60 */ {AUDIO, "Adaptive Multi-rate Audio", "amr",
        "audio/AMR",
        VLC('s','a','m','r'), {OS('s','a','m','r'), 0}, 0},
    /* 61 */ {AUDIO, "Adaptive Multi-rate Audio WB", "amrwb",
        "audio/AMR-WB",
        VLC('s','a','w','b'), {0}, 0},
    /* 62 */ {AUDIO, "Mu-law Audio", "mulaw",
        "audio/x-mulaw",
        VLC('m','l','a','w'), {OS('u','l','a','w'), 0}, 0},
    /* 63 */ {AUDIO, "A-law Audio", "alaw",
        "audio/x-alaw",
        VLC('a','l','a','w'), {OS('a','l','a','w'), 0}, 0},
    /* 64 */ {AUDIO, "Atrac 3", "atrac3",
        "audio/x-vnd.sony.atrac3",
        VLC('a','t','r','c'), {0}, 0},
    /* 65 */ {AUDIO, "DV Audio", "dvaudio",
        "audio/x-dv",
        VLC('d','v','a','u'), {0}, 0},
    /* 66 */ {AUDIO, "Shorten Audio", "shorten",
        "audio/x-shorten",
        VLC('s','h','n',' '), {0}, 0},
    /* 67 */ {AUDIO, "True HD", "truehd",
        "audio/x-true-hd,framed=true",
        VLC('t','r','h','d'), {0}, 0},
    /* 68 */ {AUDIO, "MLP Audio", "mlp",
        "audio/x-mlp",
        VLC('m','l','p',' '), {0}, 0},
    /* 69 */ {AUDIO, "Real Audio 14k4bps", "ra1",
        "audio/x-pn-realaudio,raversion=1",
        VLC('1','4','_','4'), {0}, 0},
    /* 70 */ {AUDIO, "Real Audio 28k8bps", "ra2",
        "audio/x-pn-realaudio,raversion=2",
        VLC('2','8','_','8'), {0}, 0},
    /* 71 */ {AUDIO, "Real Audio G2", "ra8",
        "audio/x-pn-realaudio,raversion=8",
        VLC('c','o','o','k'), {0}, 0},
    /* 72 */ {AUDIO, "DVD LPCM", "lpcmdvd",
        "audio/x-private1-lpcm;",
        VLC('l','p','c','m'), {0}, 0},
    /* 73 */ {AUDIO, "DVD LPCM", "lpcmbd",
        "audio/x-private-ts-lpcm;",
        VLC('b','p','c','m'), {0}, 0},
    /* 74 */ {VN_CODEC_KIND_END, NULL, NULL, NULL, 0, {0}, 0},
};

#undef VIDEO
#undef AUDIO
#undef VLC
#undef OS

/* Hands out the static table itself, not a copy. The pointer stays valid for the life of the
   program and must not be freed. A walk ends at the row of kind VN_CODEC_KIND_END, which is index
   74 and has NULL strings. */
const CodecEntry* vn_get_all_codec_entries(void)
{
    return entries;
}

/* Decided by the short name alone, as the row has no separate hardware field: "h264_avc_hw" gives
   TRUE and "h264_avc" gives FALSE. Renaming a row can therefore change how it is classified. */
gboolean vn_codec_entry_requires_hw_acceleration(const CodecEntry* entry)
{
    /* A NULL entry and the end row, whose short name is NULL, both give FALSE before the suffix
       test could read a missing string. */
    return entry && entry->short_name && g_str_has_suffix(entry->short_name, "_hw");
}

/* Builds the list by inserting each row's id into the first free slot unless it is already there.
   Rows 4 and 5 both have 'mpgv': row 4 puts it in slot 3, after the ids of rows 0, 2 and 3, and
   row 5 finds it there and adds nothing. The caller owns the array and releases it with g_free. */
guint32* vn_get_all_vlc_codec_ids(void)
{
    /* Zero-filled memory does two jobs here: a zero slot marks the end of what has been collected
       so far, and the zeros left over terminate the list for the caller. */
    guint32* ids = g_new0(guint32, VN_CODEC_ENTRY_COUNT + 1);
    for (int row = 0; row < VN_CODEC_ENTRY_COUNT; ++row) {
        const guint32 id = entries[row].vlc_codec_id;
        /* Zero in the table means that the row has no VLC id. It must not be stored, since a zero
           slot is read as free. */
        if (id == 0)
            continue;
        /* The scan is quadratic, which is of no weight for 75 rows. It always ends at a match or a
           free slot, because the array has one slot more than the table has rows. */
        for (int slot = 0; slot <= VN_CODEC_ENTRY_COUNT; ++slot) {
            if (ids[slot] == id)
                break;
            /* Reaching a zero slot proves that the id is not in the list yet, as the slots are
               filled from the front without gaps. */
            if (ids[slot] == 0) {
                ids[slot] = id;
                break;
            }
        }
    }
    return ids;
}

/* The test that join_matching_rows runs on a row. The value is either a VLC id or a platform type,
   depending on the function that is passed in. */
typedef gboolean (*RowMatch)(const CodecEntry* entry, guint32 value);
/* Picks the string of a matching row that goes into the joined result. The string stays owned by
   the table and is copied while joining. */
typedef const char* (*RowField)(const CodecEntry* entry);

/* The field of every matching row joined by the separator, in table order; NULL without a
 * match. */
static char* join_matching_rows(RowMatch match, guint32 value, RowField field, const char* separator)
{
    /* Stays NULL until the first match, which is how a search without any match ends in NULL
       instead of an empty string. */
    GString* joined = NULL;
    for (int row = 0; row < VN_CODEC_ENTRY_COUNT; ++row) {
        if (!match(&entries[row], value))
            continue;
        /* The separator goes in front of the second and later matches only, so the result neither
           starts nor ends with one. */
        if (joined) {
            g_string_append(joined, separator);
            g_string_append(joined, field(&entries[row]));
        } else {
            joined = g_string_new(field(&entries[row]));
        }
    }
    /* Passing FALSE frees only the GString wrapper and hands its character buffer to the caller,
       who releases it with g_free. */
    return joined ? g_string_free(joined, FALSE) : NULL;
}

/* Several rows can share one VLC id, so a match here does not single out a format: 'mp4v' stands
   in the rows for MPEG 4, DivX 4 and DivX 5. */
static gboolean has_vlc_codec_id(const CodecEntry* entry, guint32 id)
{
    return entry->vlc_codec_id == id;
}

/* Looks through the row's list of platform types. Letter case counts, which is why some rows list
   both spellings, such as 'h263' and 'H263'. */
static gboolean lists_os_type(const CodecEntry* entry, guint32 type)
{
    /* The list ends at its first zero, so a row that starts with zero matches nothing, and a
       search for type 0 finds no row. The index limit only matters for a list that uses all ten
       places. */
    for (int i = 0; i < VN_MAX_OS_TYPES && entry->os_types[i] != 0; ++i) {
        if (entry->os_types[i] == type)
            return TRUE;
    }
    return FALSE;
}

/* Field picker for the caps lookups. The caps of a matching row are copied whole, including the
   commas inside them. */
static const char* caps_of(const CodecEntry* entry)
{
    return entry->caps;
}

/* Field picker for the joined short names. */
static const char* short_name_of(const CodecEntry* entry)
{
    return entry->short_name;
}

/* Joining with ";" yields one caps string with several alternatives, the form GStreamer parses.
   For 'mpgv' it holds the MPEG 1 caps first and then the MPEG 2 caps, following rows 4 and 5. */
char* vn_get_caps_for_vlc_codec_id(guint32 vlc_codec_id)
{
    return join_matching_rows(has_vlc_codec_id, vlc_codec_id, caps_of, ";");
}

/* The name covers all formats behind the id: 'mpgv' gives "mpeg1_mpeg2" and 'DIV3' gives
   "divx3_msmpeg3". Short names contain underscores themselves, as in "wmv3_wmva_wmv3_vc1" for
   'VC-1', so the result is a label and cannot be split back into rows. */
char* vn_get_short_name_for_vlc_codec_id(guint32 vlc_codec_id)
{
    return join_matching_rows(has_vlc_codec_id, vlc_codec_id, short_name_of, "_");
}

/* For an id shared by several rows the table order decides: 'mp4v' gives row 7, MPEG 4, and never
   the DivX rows 9 and 10. Moving rows therefore changes the answer. The result points into the
   static table and must not be freed, unlike the joined strings. */
const CodecEntry* vn_codec_entry_for_vlc_codec_id(guint32 vlc_codec_id)
{
    for (int row = 0; row < VN_CODEC_ENTRY_COUNT; ++row) {
        if (entries[row].vlc_codec_id == vlc_codec_id)
            return &entries[row];
    }
    return NULL;
}

/* Works like the lookup by VLC id but searches the lists of platform types, so a row can be found
   under several codes: 'IV31' and 'iv32' both lead to the Indeo 3 caps. 'mp4v' is listed by three
   rows and gives three caps in table order. */
char* vn_get_caps_for_os_type(guint32 os_type)
{
    return join_matching_rows(lists_os_type, os_type, caps_of, ";");
}
