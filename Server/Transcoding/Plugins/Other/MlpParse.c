/* mlpparse: a GstBaseParse subclass that frames Dolby TrueHD and MLP access units. The stream's
 * rate, channels and access-unit duration come from the first major sync after a start, a flush
 * or a framing error; AC-3 and E-AC-3 frames interleaved with the access units (as on Blu-ray
 * discs) are skipped whole. */
#include "MlpParse.h"

#include <gst/base/gstbaseparse.h>
#include <gst/base/gstbitreader.h>
#include <gst/gst.h>

GST_DEBUG_CATEGORY_STATIC(mlp_parse_debug);
#define GST_CAT_DEFAULT mlp_parse_debug

#define MLP_PARSE_DESCRIPTION "MLP/TrueHD Audio Parser"
#define MLP_SYNC_WORD 0xF8726FBA
#define MLP_SYNC_MASK 0xFFFFFFFE
#define MLP_TYPE_TRUEHD 0xBA
#define MLP_TYPE_MLP 0xBB
/* The access-unit header and the major sync header after it. */
#define MLP_MAJOR_SYNC_SIZE 32
/* Bytes 4 to 7 say whether an access unit starts with a major sync. */
#define MLP_MIN_FRAME_SIZE 8
#define AC3_HEADER_SIZE 6

typedef struct _GstMlpParse
{
    GstBaseParse parent;

    gboolean need_sync;
    gint substreams;
    gboolean truehd;
    gint channels;
    gint rate;
    gint samples_per_au;
} GstMlpParse;

typedef struct _GstMlpParseClass
{
    GstBaseParseClass parent_class;
} GstMlpParseClass;

static const struct
{
    guint8 channel_count[21];
} mlp_channels = {{1, 2, 3, 4, 3, 4, 5, 3, 4, 5, 4, 5, 6, 4, 5, 4, 5, 6, 5, 5, 6}};

static const struct
{
    guint8 channel_count[13];
} true_hd_channels = {{2, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 1, 1}};

static const struct
{
    guint16 rates[19];
} ac3_frame_size = {{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640}};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-true-hd"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/x-true-hd,framed = (boolean) true, channels = (int) [1, 8]"));

G_DEFINE_TYPE(GstMlpParse, gst_mlp_parse, GST_TYPE_BASE_PARSE);

static gboolean gst_mlp_parse_start(GstBaseParse* parse);
static gboolean gst_mlp_parse_sink_event(GstBaseParse* parse, GstEvent* event);
static GstFlowReturn gst_mlp_parse_handle_frame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize);

static void gst_mlp_parse_class_init(GstMlpParseClass* klass)
{
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseParseClass* parse_class = GST_BASE_PARSE_CLASS(klass);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "MLP/TrueHD audio stream parser",
                                          "Codec/Parser/Converter/Audio", "MLP/TrueHD parser", "Pelloro developers");

    parse_class->start = GST_DEBUG_FUNCPTR(gst_mlp_parse_start);
    parse_class->sink_event = GST_DEBUG_FUNCPTR(gst_mlp_parse_sink_event);
    parse_class->handle_frame = GST_DEBUG_FUNCPTR(gst_mlp_parse_handle_frame);
}

static void gst_mlp_parse_init(GstMlpParse* self)
{
    gst_base_parse_set_min_frame_size(GST_BASE_PARSE(self), MLP_MIN_FRAME_SIZE);
    gst_base_parse_set_syncable(GST_BASE_PARSE(self), TRUE);
    self->need_sync = TRUE;
}

static gboolean gst_mlp_parse_start(GstBaseParse* parse)
{
    ((GstMlpParse*)parse)->need_sync = TRUE;
    gst_base_parse_set_min_frame_size(parse, MLP_MIN_FRAME_SIZE);
    return TRUE;
}

static gboolean gst_mlp_parse_sink_event(GstBaseParse* parse, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        ((GstMlpParse*)parse)->need_sync = TRUE;
        gst_base_parse_set_min_frame_size(parse, MLP_MIN_FRAME_SIZE);
    }
    return GST_BASE_PARSE_CLASS(gst_mlp_parse_parent_class)->sink_event(parse, event);
}

/* ---- major sync ---------------------------------------------------------------------------- */

static gint mlp_rate(guint code)
{
    if (code == 15)
        return 0;
    return ((code & 8) ? 44100 : 48000) << (code & 7);
}

static gint true_hd_channel_count(guint assignment)
{
    gint count = 0;
    for (guint bit = 0; bit < G_N_ELEMENTS(true_hd_channels.channel_count); bit++)
        if (assignment & (1u << bit))
            count += true_hd_channels.channel_count[bit];
    return count;
}

/* Reads the major sync header that starts at data[4]; data holds at least 32 bytes. */
static void gst_mlp_parse_sync(GstMlpParse* self, const guint8* data)
{
    GstBitReader bits;
    guint8 type = 0;
    guint code = 0;

    gst_bit_reader_init(&bits, data + 4, MLP_MAJOR_SYNC_SIZE - 4);
    gst_bit_reader_skip_unchecked(&bits, 24);
    type = gst_bit_reader_get_bits_uint8_unchecked(&bits, 8);
    if (type == MLP_TYPE_MLP) {
        self->truehd = FALSE;
        gst_bit_reader_skip_unchecked(&bits, 4 + 4);
        code = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
        gst_bit_reader_skip_unchecked(&bits, 4 + 11);
        const guint arrangement = gst_bit_reader_get_bits_uint8_unchecked(&bits, 5);
        self->channels =
            arrangement < G_N_ELEMENTS(mlp_channels.channel_count) ? mlp_channels.channel_count[arrangement] : 0;
    } else if (type == MLP_TYPE_TRUEHD) {
        self->truehd = TRUE;
        code = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
        gst_bit_reader_skip_unchecked(&bits, 8);
        const guint six_channel = gst_bit_reader_get_bits_uint8_unchecked(&bits, 5);
        gst_bit_reader_skip_unchecked(&bits, 2);
        const guint eight_channel = gst_bit_reader_get_bits_uint16_unchecked(&bits, 13);
        self->channels = true_hd_channel_count(eight_channel ? eight_channel : six_channel);
    } else {
        GST_WARNING_OBJECT(self, "Unknown MLP type %x", type);
        return;
    }

    self->rate = mlp_rate(code);
    self->samples_per_au = 40 << (code & 7);
    gst_bit_reader_skip_unchecked(&bits, 48);
    gst_bit_reader_skip_unchecked(&bits, 1 + 15); /* VBR flag, peak data rate */
    self->substreams = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
    GST_DEBUG_OBJECT(self, "%s: %d Hz, %d channels, %d samples per access unit, %d substreams",
                     self->truehd ? "TrueHD" : "MLP", self->rate, self->channels, self->samples_per_au,
                     self->substreams);
    gst_base_parse_set_frame_rate(GST_BASE_PARSE(self), self->rate, self->samples_per_au, 0, 0);
}

/* ---- framing ------------------------------------------------------------------------------- */

/* The size of the AC-3 or E-AC-3 frame whose 6-byte header is at data, or 0 when the header is
 * invalid. */
static guint ac3_frame_bytes(const guint8* data)
{
    const guint8 bsid = data[5];
    if (bsid > 0x87)
        return 0;
    if (bsid > 0x57) {
        const guint frmsiz = ((data[2] & 7) << 8) | data[3];
        return frmsiz < 2 ? 0 : 2 * (frmsiz + 1);
    }
    const guint frmsizecod = data[4] & 0x3F;
    const guint fscod = data[4] >> 6;
    if (frmsizecod > 37)
        return 0;
    const guint rate = ac3_frame_size.rates[frmsizecod / 2];
    switch (fscod) {
    case 0:
        return 4 * rate;
    case 1:
        return 2 * (rate * 320 / 147 + (data[4] & 1));
    case 2:
        return 6 * rate;
    default:
        return 0;
    }
}

/* XOR of the access-unit header and the substream directory, nibbles folded, must be 0xF. */
static gboolean gst_mlp_parse_check_parity(GstMlpParse* self, const guint8* data, gsize size)
{
    guint8 parity = data[0] ^ data[1] ^ data[2] ^ data[3];
    gsize at = 4;
    for (gint i = 0; i < self->substreams; i++) {
        const gsize entry = (at < size && (data[at] & 0x80)) ? 4 : 2;
        for (gsize j = 0; j < entry && at < size; j++)
            parity ^= data[at++];
    }
    return ((parity >> 4) ^ (parity & 0x0F)) == 0x0F;
}

static GstFlowReturn gst_mlp_parse_set_caps(GstMlpParse* self)
{
    GstPad* srcpad = GST_BASE_PARSE_SRC_PAD(self);
    if (gst_pad_has_current_caps(srcpad))
        return GST_FLOW_OK;
    GstCaps* caps = gst_caps_new_simple(self->truehd ? "audio/x-true-hd" : "audio/x-mlp", "framed", G_TYPE_BOOLEAN,
                                        TRUE, "channels", G_TYPE_INT, self->channels, "rate", G_TYPE_INT, self->rate,
                                        NULL);
    const gboolean set = gst_pad_set_caps(srcpad, caps);
    gst_caps_unref(caps);
    if (!set) {
        GST_ERROR_OBJECT(self, "Error setting src caps");
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

/* Frames what data holds: sets *skipsize to skip bytes or *length to an access unit's size, or
 * leaves both at 0 and sets *wanted to the bytes it needs. */
static GstFlowReturn gst_mlp_parse_frame(GstMlpParse* self, const guint8* data, gsize size, gint* skipsize,
                                         gsize* length, gsize* wanted)
{
    const guint32 word = GST_READ_UINT32_BE(data + 4) & MLP_SYNC_MASK;

    if (self->need_sync) {
        if (word != MLP_SYNC_WORD) {
            gssize found = -1;
            for (gsize i = 0; i + 4 <= size && found < 0; i++)
                if ((GST_READ_UINT32_BE(data + i) & MLP_SYNC_MASK) == MLP_SYNC_WORD)
                    found = (gssize)i;
            if (found > 4)
                *skipsize = (gint)found - 4;
            else
                *skipsize = MAX(1, (gint)size - 7);
            return GST_FLOW_OK;
        }
        gst_mlp_parse_sync(self, data);
        self->need_sync = FALSE;
    }

    if (data[0] == 0x0B && data[1] == 0x77) {
        if (size < AC3_HEADER_SIZE) {
            *wanted = AC3_HEADER_SIZE;
            return GST_FLOW_OK;
        }
        const guint ac3_size = ac3_frame_bytes(data);
        if (ac3_size == 0)
            goto framing_error;
        if (size >= ac3_size)
            *skipsize = (gint)ac3_size;
        else
            *wanted = ac3_size;
        return GST_FLOW_OK;
    }

    const gsize header = 4 * (gsize)self->substreams + (word == MLP_SYNC_WORD ? MLP_MAJOR_SYNC_SIZE : 4);
    if (size < header) {
        *wanted = header;
        return GST_FLOW_OK;
    }
    if (word != MLP_SYNC_WORD && !gst_mlp_parse_check_parity(self, data, size))
        goto framing_error;

    const gsize au_size = 2 * (gsize)(((data[0] & 0x0F) << 8) | data[1]);
    if (au_size == 0)
        goto framing_error;
    if (size >= au_size)
        *length = au_size;
    else
        *wanted = au_size;
    return GST_FLOW_OK;

framing_error:
    GST_DEBUG_OBJECT(self, "lost framing");
    if (*skipsize == 0)
        *skipsize = 1;
    self->need_sync = TRUE;
    return GST_FLOW_OK;
}

static GstFlowReturn gst_mlp_parse_handle_frame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize)
{
    GstMlpParse* self = (GstMlpParse*)parse;
    GstMapInfo map;
    GstFlowReturn result;

    if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    /* The base class hands over less than the minimum frame size when it drains the end of the
     * stream: too short to hold an access unit, and to read its sync word from. */
    if (map.size < MLP_MIN_FRAME_SIZE || (self->need_sync && map.size < MLP_MAJOR_SYNC_SIZE)) {
        gst_buffer_unmap(frame->buffer, &map);
        if (self->need_sync)
            gst_base_parse_set_min_frame_size(parse, MLP_MAJOR_SYNC_SIZE);
        return GST_FLOW_OK;
    }
    gsize length = 0, wanted = 0;
    result = gst_mlp_parse_frame(self, map.data, map.size, skipsize, &length, &wanted);
    gst_buffer_unmap(frame->buffer, &map);
    /* The base class calls again, over all it holds, whenever it holds the minimum frame size:
     * byte by byte while an access unit of up to 8 KiB came in, unless the minimum is what the
     * unit needs. */
    gst_base_parse_set_min_frame_size(parse, wanted > 0 ? (guint)wanted : MLP_MIN_FRAME_SIZE);
    if (result != GST_FLOW_OK || length == 0)
        return result;
    if (gst_mlp_parse_set_caps(self) != GST_FLOW_OK)
        return GST_FLOW_ERROR;
    return gst_base_parse_finish_frame(parse, frame, (gint)length);
}

/* ---- registration -------------------------------------------------------------------------- */

static gboolean gst_mlp_parse_plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(mlp_parse_debug, "mlpparse", 0, MLP_PARSE_DESCRIPTION);
    return gst_element_register(plugin, "mlpparse", GST_RANK_PRIMARY, gst_mlp_parse_get_type());
}

gboolean gst_mlp_parse_register(void)
{
    return gst_plugin_register_static(1, 5, "mlpparse", "MPL/TrueHD Audio Parser", gst_mlp_parse_plugin_init, "1",
                                      "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
