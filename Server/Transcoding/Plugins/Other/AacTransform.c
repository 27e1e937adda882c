/* aactransform: one AAC frame per buffer in, one per buffer out. The conversion is chosen when
 * the element (re)negotiates: downstream's "stream-format" against the input's picks raw->ADTS,
 * ADTS->raw, LOAS->raw, LOAS->ADTS or pass-through. Missing PTS are filled from the frame length
 * (1024 samples), and an HE-AAC configuration doubles the caps' rate. */
#include "AacTransform.h"

#include <gst/base/gstbitreader.h>
#include <gst/gst.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(aac_transform_debug);
#define GST_CAT_DEFAULT aac_transform_debug

#define AAC_TRANSFORM_DESCRIPTION "Transforms RAW AAC to ADTS"
/* Size without a CRC. The reader below also accepts the 9-byte form, but the headers written here
   use this one. */
#define ADTS_HEADER_SIZE 7
#define ADTS_MAX_FRAME_LENGTH 8191 /* 13-bit aac_frame_length */

/* Chosen in aac_transform_reconfigure and switched on for each buffer in aac_transform_chain.
   Pass-through is 0, so it is also the state of a freshly zeroed instance. */
typedef enum
{
    AAC_TRANSFORM_PASS_THROUGH = 0,
    AAC_TRANSFORM_RAW_TO_ADTS = 1,
    AAC_TRANSFORM_ADTS_TO_RAW = 2,
    AAC_TRANSFORM_LOAS_TO_ADTS = 3,
    AAC_TRANSFORM_LOAS_TO_RAW = 4
} AacTransformMode;

/* Apart from the atomic reconfigure flag, the stream fields have no lock: they are used by the
   serialized sink events and the chain function, which run on the streaming thread. Code on
   another thread should set the flag and let the next buffer do the work. */
typedef struct _AACTransform
{
    GstElement parent;

    GstPad* sinkpad;
    GstPad* srcpad;

    gboolean silent;

    gint reconfigure; /* atomic: also set from the thread of an upstream reconfigure event */
    /* A segment has arrived but is held back until the output caps have been pushed, because
       downstream must see caps before segment. */
    gboolean segment_pending;
    AacTransformMode mode;
    /* The element owns one reference. Only a reconfiguration replaces it, and raw_to_adts reads it
       for every frame. */
    GstBuffer* config; /* AudioSpecificConfig in use */
    /* Taken from the input caps, 0 when they do not say. Zero turns off both the PTS prediction
       and the doubling of the output rate. */
    gint rate;
    gint channels;
    /* PTS predicted for the next buffer, or GST_CLOCK_TIME_NONE when there is nothing to predict
       from, as after a new segment. */
    GstClockTime next_pts;

    /* LATM state, kept for the element's life */
    gboolean latm_initialised;
    /* Non-zero means the payload layout is not parsed: such frames succeed in
       aac_transform_parse_loas but yield no payload. */
    guint audio_mux_version_a;
    /* Says how a frame's payload length is found. Frames that reuse the previous configuration
       depend on the value remembered here. */
    guint frame_length_type;
    /* Meaningful for frame_length_type 1 only, where the length comes from the configuration and
       not from each frame. */
    guint frame_length;
} AACTransform;

typedef struct _AACTransformClass
{
    GstElementClass parent_class;
} AACTransformClass;

/* Fields shared by both directions: read from an ADTS header, or derived from an
   AudioSpecificConfig to write one. object_type is the MPEG-4 number, one more than the 2-bit ADTS
   profile. header_size is filled only when a header is read. */
typedef struct
{
    guint object_type;
    guint sampling_index;
    guint channel_configuration;
    guint header_size;
} AdtsHeader;

enum
{
    PROP_0,
    PROP_SILENT
};

/* framed=true matters: the parsers expect a frame to start at byte 0 of each buffer and do not
   search for a sync word further on. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion=(int){2,4}, stream-format=(string){adts, raw, loas}, framed=true"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion=(int){2,4}, stream-format=(string){adts, raw}, framed=true"));

/* Also defines aac_transform_parent_class, needed to chain up. GObject zero-fills the instance, so
   fields that init does not mention start as 0, NULL or FALSE. */
G_DEFINE_TYPE(AACTransform, aac_transform, GST_TYPE_ELEMENT);

static void aac_transform_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void aac_transform_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static GstStateChangeReturn aac_transform_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn aac_transform_chain(GstPad* pad, GstObject* parent, GstBuffer* buf);
static gboolean aac_transform_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean aac_transform_src_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void aac_transform_class_init(AACTransformClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = aac_transform_set_property;
    gobject_class->get_property = aac_transform_get_property;

    g_object_class_install_property(
        gobject_class, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                             G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "AAC Transform", "Parser/Depayloader",
                                          AAC_TRANSFORM_DESCRIPTION, "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = aac_transform_change_state;
}

static void aac_transform_init(AACTransform* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(aac_transform_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(aac_transform_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(aac_transform_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->mode = AAC_TRANSFORM_PASS_THROUGH;
    /* Must be set explicitly because 0 is a valid time: a zeroed field would stamp a first buffer
       without PTS as 0. */
    self->next_pts = GST_CLOCK_TIME_NONE;
}

static void aac_transform_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    AACTransform* self = (AACTransform*)object;

    switch (prop_id) {
    case PROP_SILENT:
        self->silent = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void aac_transform_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    AACTransform* self = (AACTransform*)object;

    switch (prop_id) {
    case PROP_SILENT:
        g_value_set_boolean(value, self->silent);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstStateChangeReturn aac_transform_change_state(GstElement* element, GstStateChange transition)
{
    AACTransform* self = (AACTransform*)element;

    /* By this transition the pads have been deactivated on the way down to READY, so no chain call
       can still be using the configuration. */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        gst_clear_buffer(&self->config);
    return GST_ELEMENT_CLASS(aac_transform_parent_class)->change_state(element, transition);
}

/* ---- ADTS ---------------------------------------------------------------------------------- */

static gboolean aac_transform_read_adts_header(GstBuffer* buf, AdtsHeader* header)
{
    guint8 bytes[9];
    gsize size = gst_buffer_get_size(buf);
    gboolean protection_absent;

    if (size < ADTS_HEADER_SIZE)
        return FALSE;
    /* Extracting copies the bytes even when the buffer is made of several memory blocks. A 7- or
       8-byte buffer leaves the tail of the array unset, which is harmless because only bytes 0 to
       3 are read. */
    gst_buffer_extract(buf, 0, bytes, MIN(size, sizeof(bytes)));
    /* Tests the 12-bit sync word alone; the MPEG version and layer bits that follow it may have
       any value. */
    if (bytes[0] != 0xFF || (bytes[1] & 0xF0) != 0xF0)
        return FALSE;
    /* When the bit is clear a 2-byte CRC follows the fixed header, so the payload starts at byte 9
       and the size has to be checked again. */
    protection_absent = bytes[1] & 0x01;
    header->header_size = protection_absent ? 7 : 9;
    if (size < header->header_size)
        return FALSE;
    /* Worked example: bytes FF F1 50 80 give profile 1, so object type 2 (AAC-LC), sampling index
       4 (44100 Hz) and channel configuration 2. The channel value straddles bytes 2 and 3. */
    header->object_type = ((bytes[2] >> 6) & 0x03) + 1;
    header->sampling_index = (bytes[2] >> 2) & 0x0F;
    header->channel_configuration = ((bytes[2] & 0x01) << 2) | ((bytes[3] >> 6) & 0x03);
    return TRUE;
}

/* The object type and sampling index an ADTS header can carry for this configuration, or FALSE
 * when the configuration is missing, short or has no ADTS form. HE-AAC (SBR 5, PS 29) is sent as
 * its AAC-LC core, which every HE-AAC decoder accepts. */
static gboolean aac_transform_adts_fields(GstBuffer* config, AdtsHeader* fields)
{
    guint8 bytes[2];

    if (!config || gst_buffer_get_size(config) < 2)
        return FALSE;
    /* The configuration opens with 5 bits of object type, 4 of sampling index and 4 of channels.
       Bytes 12 10 give 2, 4 and 2. For HE-AAC this first index is the core's rate, so it stays
       right when the type is turned into AAC-LC below. */
    gst_buffer_extract(config, 0, bytes, 2);
    fields->object_type = bytes[0] >> 3;
    fields->sampling_index = ((bytes[0] & 0x07) << 1) | (bytes[1] >> 7);
    fields->channel_configuration = (bytes[1] >> 3) & 0x0F;
    if (fields->object_type == 5 || fields->object_type == 29)
        fields->object_type = 2;
    /* The ADTS profile has two bits and stores the type minus one, so 1 to 4 is all it can
       express. The escape value 31 for longer object types is refused here too. */
    if (fields->object_type < 1 || fields->object_type > 4)
        return FALSE;
    /* Index 15 announces an explicit frequency, which ADTS cannot carry, and its channel field has
       only three bits. */
    if (fields->sampling_index > 12 || fields->channel_configuration > 7)
        return FALSE;
    return TRUE;
}

/* Borrows the frame and returns a new buffer, or NULL when the frame has to be dropped. The caller
   still has to release its input. Used for raw input and for the access units taken out of LOAS. */
static GstBuffer* aac_transform_raw_to_adts(AACTransform* self, GstBuffer* frame)
{
    AdtsHeader fields;
    gsize size = gst_buffer_get_size(frame);
    gsize length = size + ADTS_HEADER_SIZE;
    guint8 header[ADTS_HEADER_SIZE];
    GstBuffer* out;
    GstMapInfo map;

    if (!aac_transform_adts_fields(self->config, &fields)) {
        GST_WARNING_OBJECT(self, "No usable AudioSpecificConfig for ADTS, dropping frame");
        return NULL;
    }
    /* The length field counts the header as well, so the largest payload that fits is 8184 bytes.
       A larger one would lose its top bits and make the reader look for the next frame in the
       wrong place. */
    if (length > ADTS_MAX_FRAME_LENGTH) {
        GST_WARNING_OBJECT(self, "Frame of %" G_GSIZE_FORMAT " bytes is too large for ADTS, dropping it", size);
        return NULL;
    }

    /* For AAC-LC, 44100 Hz, stereo and a 300-byte frame the length is 307, and the header becomes
       FF F1 50 80 26 7F FC. The 13 length bits are split 2, 8 and 3 over bytes 3, 4 and 5. F1
       declares MPEG-4 without CRC, which is what keeps the header at 7 bytes. */
    header[0] = 0xFF;
    header[1] = 0xF1;
    header[2] = (guint8)(((fields.object_type - 1) << 6) | (fields.sampling_index << 2) |
                         ((fields.channel_configuration >> 2) & 0x01));
    header[3] = (guint8)(((fields.channel_configuration & 0x03) << 6) | ((length >> 11) & 0x03));
    header[4] = (guint8)((length >> 3) & 0xFF);
    /* The ones filling the rest of byte 5 and the top of byte 6 are a buffer fullness of 0x7FF,
       the value for variable bit rate. The two low zero bits of byte 6 mean one AAC block in the
       frame. */
    header[5] = (guint8)(((length & 0x07) << 5) | 0x1F);
    header[6] = 0xFC;

    out = gst_buffer_new_allocate(NULL, length, NULL);
    /* Copies flags, timestamps and metas but no memory, as the payload needs to land behind the
       header in the block allocated above. */
    gst_buffer_copy_into(out, frame, GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META, 0,
                         (gsize)-1);
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    memcpy(map.data, header, ADTS_HEADER_SIZE);
    gst_buffer_extract(frame, 0, map.data + ADTS_HEADER_SIZE, size);
    gst_buffer_unmap(out, &map);
    return out;
}

/* Returns a buffer the caller owns in either case. A frame without a readable header is handed on
   unchanged with an extra reference, which balances the unref of the input in aac_transform_chain. */
static GstBuffer* aac_transform_adts_to_raw(AACTransform* self, GstBuffer* frame)
{
    AdtsHeader header;
    GstBuffer* out;
    gsize size = gst_buffer_get_size(frame);
    (void)self;

    if (!aac_transform_read_adts_header(frame, &header))
        return gst_buffer_ref(frame);
    /* Shares the frame's memory instead of copying the payload. The size cannot underflow, since
       the reader has checked that the whole header is present. */
    out = gst_buffer_copy_region(frame, GST_BUFFER_COPY_ALL, header.header_size, size - header.header_size);
    /* Needed because GStreamer copies timestamps only for a region that starts at offset 0; this
       one starts behind the header and would otherwise leave without a PTS. */
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(frame);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(frame);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(frame);
    return out;
}

/* ---- LOAS / LATM --------------------------------------------------------------------------- */

static gboolean read_bits(GstBitReader* br, guint nbits, guint32* value)
{
    /* Fails when fewer than nbits remain, leaving both the position and *value as they were. The
       parsers below rely on this to stop at the end of the data. */
    return gst_bit_reader_get_bits_uint32(br, value, nbits);
}

static gboolean skip_bits(GstBitReader* br, guint nbits)
{
    return gst_bit_reader_skip(br, nbits);
}

/* Five bits, with 31 as an escape to six more: 31 followed by 2 is object type 34. */
static gboolean read_object_type(GstBitReader* br, guint32* object_type)
{
    guint32 extension;

    if (!read_bits(br, 5, object_type))
        return FALSE;
    if (*object_type == 31) {
        if (!read_bits(br, 6, &extension))
            return FALSE;
        *object_type = 32 + extension;
    }
    return TRUE;
}

/* Only moves past the field. Index 15 is followed by the frequency itself in 24 bits, which must
   be skipped too or everything after it is read from the wrong position. */
static gboolean read_sampling_index(GstBitReader* br)
{
    guint32 index;

    if (!read_bits(br, 4, &index))
        return FALSE;
    return index != 15 || skip_bits(br, 24);
}

/* Present when the channel configuration is 0 and the layout is spelled out. Nothing is kept; the
   walk serves to find where the AudioSpecificConfig ends. Every width has to be exact, since one
   wrong bit shifts all later fields. */
static gboolean skip_program_config_element(GstBitReader* br)
{
    guint32 front, side, back, lfe, assoc, cc, flag, comment_bytes;

    /* element_instance_tag, object_type, sampling_frequency_index */
    if (!skip_bits(br, 4 + 2 + 4))
        return FALSE;
    if (!read_bits(br, 4, &front) || !read_bits(br, 4, &side) || !read_bits(br, 4, &back) ||
        !read_bits(br, 2, &lfe) || !read_bits(br, 3, &assoc) || !read_bits(br, 4, &cc))
        return FALSE;
    /* The mixdown entries share one pattern: a presence bit, then the value only if that bit is
       set. */
    if (!read_bits(br, 1, &flag) || (flag && !skip_bits(br, 4))) /* mono mixdown */
        return FALSE;
    if (!read_bits(br, 1, &flag) || (flag && !skip_bits(br, 4))) /* stereo mixdown */
        return FALSE;
    if (!read_bits(br, 1, &flag) || (flag && !skip_bits(br, 3))) /* matrix mixdown */
        return FALSE;
    /* Front, side, back and coupling entries take 5 bits each, LFE and associated data entries 4.
       With front 2, back 1 and LFE 1 that is 3 * 5 + 4 = 19 bits. */
    if (!skip_bits(br, (front + side + back) * 5 + lfe * 4 + assoc * 4 + cc * 5))
        return FALSE;
    /* byte_alignment() counts from the start of the buffer */
    if (gst_bit_reader_get_pos(br) % 8 && !skip_bits(br, 8 - gst_bit_reader_get_pos(br) % 8))
        return FALSE;
    if (!read_bits(br, 8, &comment_bytes))
        return FALSE;
    return skip_bits(br, comment_bytes * 8);
}

/* Copies the bits [start, end) of the frame into a new buffer, most significant bit first. */
static GstBuffer* copy_bits(const guint8* data, gsize size, guint start, guint end)
{
    /* The range may end inside a byte, so the size is rounded up: 25 bits become 4 bytes with the
       last 7 bits zero. */
    guint nbits = end - start;
    gsize nbytes = (nbits + 7) / 8;
    GstBuffer* out = gst_buffer_new_allocate(NULL, nbytes, NULL);
    GstBitReader br;
    GstMapInfo map;
    guint i;

    gst_bit_reader_init(&br, data, size);
    gst_bit_reader_set_pos(&br, start);
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    /* New buffer memory is not cleared, and the loop only ORs ones into it, so without this the
       zero bits and the padding would be random. */
    memset(map.data, 0, nbytes);
    for (i = 0; i < nbits; i++) {
        guint32 bit = 0;
        read_bits(&br, 1, &bit);
        if (bit)
            map.data[i / 8] |= (guint8)(0x80 >> (i % 8));
    }
    gst_buffer_unmap(out, &map);
    return out;
}

/* Reads the StreamMuxConfig with br placed just after the "same configuration" bit. It stores the
   length fields in self for later frames and, if config is not NULL, returns a copy of the
   AudioSpecificConfig that the caller owns. *done tells the caller to stop because the rest of the
   frame is not parsed. */
static gboolean aac_transform_parse_stream_mux_config(AACTransform* self, GstBitReader* br, const guint8* data,
                                                      gsize size, GstBuffer** config, gboolean* done)
{
    guint32 audio_mux_version, value, object_type, channel_configuration, extension_flag, flag;
    guint config_start;

    *done = FALSE;
    if (!read_bits(br, 1, &audio_mux_version))
        return FALSE;
    if (audio_mux_version == 1) {
        if (!read_bits(br, 1, &value))
            return FALSE;
        self->audio_mux_version_a = value;
        /* Version 1 ends the parse here in both cases: with 0 the frame is rejected, otherwise it
           counts as parsed although neither a configuration nor a payload comes out of it. */
        if (value == 0)
            return FALSE;
        self->latm_initialised = TRUE;
        *done = TRUE;
        return TRUE;
    }
    /* Cleared so that the caller goes on to the payload, even if an earlier configuration had set
       it. */
    self->audio_mux_version_a = 0;

    /* allStreamsSameTimeFraming, numSubFrames */
    if (!skip_bits(br, 1 + 6) || !read_bits(br, 4, &value))
        return FALSE;
    /* The field holds the count minus one, so 0 means a single program; the layer field below
       works the same way. Returning FALSE only drops the frame, and it is the element error on the
       bus that tells the application. */
    if (value != 0) {
        GST_ERROR_OBJECT(self, "error: %s", "Multiple LOAS programs are not supported");
        GST_ELEMENT_ERROR(self, STREAM, NOT_IMPLEMENTED, ("Multiple LOAS programs are not supported"), (NULL));
        return FALSE;
    }
    if (!read_bits(br, 3, &value))
        return FALSE;
    if (value != 0) {
        GST_ERROR_OBJECT(self, "error: %s", "Multiple LOAS layers are not supported");
        GST_ELEMENT_ERROR(self, STREAM, NOT_IMPLEMENTED, ("Multiple LOAS layers are not supported"), (NULL));
        return FALSE;
    }

    /* AudioSpecificConfig, in place */
    config_start = gst_bit_reader_get_pos(br);
    /* config_start is bit 40: 24 bits of LOAS header, the reuse bit, the version bit, then 7, 4
       and 3 bits. It is therefore on a byte boundary, which is why the alignment in
       skip_program_config_element can count from the start of the buffer. */
    if (!read_object_type(br, &object_type) || !read_sampling_index(br) || !read_bits(br, 4, &channel_configuration))
        return FALSE;
    /* With explicit SBR the extension's sampling index follows, then the core's object type.
       object_type is overwritten with the core type so that the test below applies to it, while
       the copied bits still begin with 5. */
    if (object_type == 5) {
        if (!read_sampling_index(br) || !read_object_type(br, &object_type))
            return FALSE;
    }
    /* These types carry a frame length flag, an optional 14-bit core coder delay and an extension
       flag. AAC-LC thus ends after 5 + 4 + 4 + 3 = 16 bits, and HE-AAC with table rates after 25.
       The extension flag comes before the channel layout in the stream, so it is read first and
       judged afterwards. */
    if (object_type == 1 || object_type == 2 || object_type == 4) {
        if (!skip_bits(br, 1) || !read_bits(br, 1, &flag) || (flag && !skip_bits(br, 14)) ||
            !read_bits(br, 1, &extension_flag))
            return FALSE;
        if (channel_configuration == 0 && !skip_program_config_element(br))
            return FALSE;
        if (extension_flag)
            return FALSE;
    }
    /* The reader now stands at the end of the configuration. From here on *config may own a
       buffer, so failures go through the failed label; the returns above have nothing to release. */
    if (config)
        *config = copy_bits(data, size, config_start, gst_bit_reader_get_pos(br));

    if (!read_bits(br, 3, &self->frame_length_type))
        goto failed;
    /* Each type is followed by a field of a different width. Those that are not needed still have
       to be skipped to reach the flags behind them. The default case covers types 6 and 7. */
    switch (self->frame_length_type) {
    case 0:
        if (!skip_bits(br, 8))
            goto failed;
        break;
    case 1:
        if (!read_bits(br, 9, &self->frame_length))
            goto failed;
        break;
    case 2:
        break;
    case 3:
    case 4:
    case 5:
        if (!skip_bits(br, 6))
            goto failed;
        break;
    default:
        if (!skip_bits(br, 1))
            goto failed;
        break;
    }
    if (!read_bits(br, 1, &flag))
        goto failed;
    /* Length of extra data in 8-bit pieces, each led by a bit saying whether another follows. It
       is not kept, because that data comes after the payload. */
    if (flag) {
        guint32 escape;
        do {
            if (!read_bits(br, 1, &escape) || !skip_bits(br, 8))
                goto failed;
        } while (escape);
    }
    /* An optional 8-bit checksum, skipped without being verified. */
    if (!read_bits(br, 1, &flag) || (flag && !skip_bits(br, 8)))
        goto failed;
    /* Set last on this path, so a first configuration that breaks off early does not let later
       frames reuse half-read values. */
    self->latm_initialised = TRUE;
    return TRUE;

failed:
    if (config)
        gst_clear_buffer(config);
    return FALSE;
}

/* Parses one LOAS frame. On success *config holds the frame's AudioSpecificConfig (when asked and
 * present) and *payload its access unit (when asked and present). */
static gboolean aac_transform_parse_loas(AACTransform* self, GstBuffer* buf, GstBuffer** config, GstBuffer** payload)
{
    GstMapInfo map;
    GstBitReader br;
    guint32 value, mux_length, length = 0;
    gboolean ok = FALSE;
    gboolean done = FALSE;
    guint remaining;

    /* Cleared before the first exit, so callers and the cleanup at the end can test for NULL
       whichever way the parse goes. */
    if (config)
        *config = NULL;
    if (payload)
        *payload = NULL;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ))
        return FALSE;
    gst_bit_reader_init(&br, map.data, map.size);

    if (!read_bits(&br, 11, &value))
        goto out;
    /* Sync word and length share the first three bytes: 56 E0 0A is sync 0x2B7 with length 10. The
       length excludes these three bytes, so that buffer needs at least 13. */
    if (value != 0x2B7) {
        GST_WARNING_OBJECT(self, "Invalid LOAS sync word");
        goto out;
    }
    if (!read_bits(&br, 13, &mux_length))
        goto out;
    if (map.size < mux_length + 3) {
        GST_WARNING_OBJECT(self, "LOAS frame too small");
        goto out;
    }

    if (!read_bits(&br, 1, &value))
        goto out;
    /* A set bit means the frame reuses the last configuration and carries none itself. That works
       only after one has been parsed, and *config stays NULL, so such a frame cannot complete a
       reconfiguration. */
    if (value) {
        if (!self->latm_initialised) {
            GST_DEBUG_OBJECT(self, "Not initialized yet, skipping frame");
            goto out;
        }
    } else {
        if (!aac_transform_parse_stream_mux_config(self, &br, map.data, map.size, config, &done))
            goto out;
        if (done) {
            ok = TRUE;
            goto out;
        }
    }

    if (self->audio_mux_version_a != 0) {
        ok = TRUE;
        goto out;
    }

    switch (self->frame_length_type) {
    /* The length is a sum of bytes that continues while a byte is 255: 255, 255, 10 is 520, and a
       length of exactly 255 is sent as 255, 0. */
    case 0:
        do {
            if (!read_bits(&br, 8, &value))
                goto out;
            length += value;
        } while (value == 255);
        break;
    case 1:
        length = self->frame_length;
        break;
    /* No byte length is worked out for these types; leaving with ok still FALSE drops the frame. */
    case 3:
    case 5:
    case 7:
        skip_bits(&br, 2);
        goto out;
    default:
        GST_WARNING_OBJECT(self, "Unsupported LOAS frame_length_type");
        length = 0;
        break;
    }

    remaining = gst_bit_reader_get_remaining(&br);
    /* A length of 0 stands for "not known" and takes all whole bytes that are left. Otherwise the
       payload must fit and at most 256 bits may trail it: for 100 bytes, between 800 and 1056 bits
       have to remain. */
    if (length == 0) {
        length = remaining / 8;
    } else if (remaining < length * 8) {
        GST_WARNING_OBJECT(self, "Incomplete LOAS frame");
        goto out;
    } else if (remaining > length * 8 + 256) {
        GST_WARNING_OBJECT(self, "Invalid LOAS frame size");
        goto out;
    }

    /* Comes after the last check, so a failed parse has no payload to release. The caller owns the
       buffer. */
    if (payload) {
        GstMapInfo out_map;
        guint i;

        *payload = gst_buffer_new_allocate(NULL, length, NULL);
        gst_buffer_map(*payload, &out_map, GST_MAP_WRITE);
        if (length == 0) {
            /* An empty payload: nothing to copy, and no memory was allocated to copy to. */
        } else if (gst_bit_reader_get_pos(&br) % 8 == 0) {
            memcpy(out_map.data, map.data + gst_bit_reader_get_pos(&br) / 8, length);
        } else {
            /* The usual case for frames that reuse the configuration: 24 header bits, the reuse
               bit and one length byte put the payload at bit 33, so each byte spans two source
               bytes. */
            for (i = 0; i < length; i++) {
                guint32 byte = 0;
                read_bits(&br, 8, &byte);
                out_map.data[i] = (guint8)byte;
            }
        }
        gst_buffer_unmap(*payload, &out_map);
    }
    ok = TRUE;

out:
    gst_buffer_unmap(buf, &map);
    if (!ok && config)
        gst_clear_buffer(config);
    return ok;
}

/* Asks for the payload only; the configuration is taken during reconfiguration, which parses that
   same frame once before this does. A parse can succeed without a payload, hence the second test.
   The new buffer has no times of its own, so the frame's are copied over. */
static GstBuffer* aac_transform_loas_to_raw(AACTransform* self, GstBuffer* frame)
{
    GstBuffer* payload = NULL;

    if (!aac_transform_parse_loas(self, frame, NULL, &payload) || !payload)
        return NULL;
    GST_BUFFER_PTS(payload) = GST_BUFFER_PTS(frame);
    GST_BUFFER_DTS(payload) = GST_BUFFER_DTS(frame);
    GST_BUFFER_DURATION(payload) = GST_BUFFER_DURATION(frame);
    return payload;
}

/* ---- Negotiation --------------------------------------------------------------------------- */

static GstCaps* aac_transform_query_downstream(AACTransform* self, GstCaps* input)
{
    /* Returns caps the caller owns and that are not empty, because the caller reads their first
       structure straight away. The peer is asked for the input's MPEG version first, then for
       either version; with no peer or no usable answer, raw is assumed. */
    GstStructure* in_s = input && gst_caps_get_size(input) > 0 ? gst_caps_get_structure(input, 0) : NULL;
    GstPad* peer = gst_pad_get_peer(self->srcpad);
    GstCaps* downstream = NULL;
    gint mpegversion;

    if (peer) {
        if (in_s && gst_structure_get_int(in_s, "mpegversion", &mpegversion)) {
            GstCaps* filter = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, mpegversion, NULL);
            downstream = gst_pad_query_caps(peer, filter);
            gst_caps_unref(filter);
        }
        if (!downstream || gst_caps_is_empty(downstream)) {
            GstCaps* filter = gst_caps_from_string("audio/mpeg,mpegversion={2,4}");
            gst_clear_caps(&downstream);
            downstream = gst_pad_query_caps(peer, filter);
            gst_caps_unref(filter);
        }
        gst_object_unref(peer);
    }
    if (!downstream || gst_caps_is_empty(downstream)) {
        gst_clear_caps(&downstream);
        downstream = gst_caps_new_simple("audio/mpeg", "stream-format", G_TYPE_STRING, "raw", NULL);
    }
    return downstream;
}

/* Returns FALSE when the buffer must be dropped and the reconfiguration tried again. */
static gboolean aac_transform_reconfigure(AACTransform* self, GstBuffer* buf)
{
    /* Runs on the streaming thread with the buffer at hand, because for ADTS and LOAS input the
       decoder configuration has to be read from the data itself. */
    GstCaps* input = gst_pad_get_current_caps(self->sinkpad);
    GstCaps* output;
    GstCaps* downstream;
    GstStructure* out_s;
    GstStructure* down_s;
    const GValue* format_value;
    const GValue* codec_data;
    const gchar* in_format = NULL;
    const gchar* down_format;
    gint mpegversion;

    if (!input) {
        GST_WARNING_OBJECT(self, "No input caps yet");
        return FALSE;
    }
    output = gst_caps_copy(input);
    out_s = gst_caps_get_structure(output, 0);
    in_format = gst_structure_get_string(gst_caps_get_structure(input, 0), "stream-format");

    downstream = gst_caps_make_writable(aac_transform_query_downstream(self, input));
    down_s = gst_caps_get_structure(downstream, 0);
    format_value = gst_structure_get_value(down_s, "stream-format");
    /* Anything but a single string becomes raw, so a peer that offers a list such as {adts, raw},
       or names no format, gets raw. */
    if (!format_value || !G_VALUE_HOLDS_STRING(format_value))
        gst_structure_set(down_s, "stream-format", G_TYPE_STRING, "raw", NULL);
    /* Succeeds only for a single integer; if downstream offers a list, the input's version is
       kept. */
    if (gst_structure_get_int(down_s, "mpegversion", &mpegversion))
        gst_structure_set(out_s, "mpegversion", G_TYPE_INT, mpegversion, NULL);

    /* The input already fits what downstream takes, so the output caps keep its stream-format and
       any codec_data. */
    if (gst_caps_is_subset(output, downstream)) {
        self->mode = AAC_TRANSFORM_PASS_THROUGH;
    } else {
        /* Reduces the caps to one structure with single values. It consumes the old caps and may
           return others, so down_s has to be fetched again. */
        downstream = gst_caps_fixate(downstream);
        down_s = gst_caps_get_structure(downstream, 0);
        down_format = gst_structure_get_string(down_s, "stream-format");
        if (!in_format || !down_format) {
            GST_WARNING_OBJECT(self, "Working in unknown mode (neither raw->adts or adts->raw)");
        } else if (g_str_equal(in_format, "raw") && g_str_equal(down_format, "adts")) {
            codec_data = gst_structure_get_value(out_s, "codec_data");
            /* The value points into out_s, so the reference must be taken before the field is
               removed below. Without codec_data config stays NULL, and raw_to_adts then drops each
               frame with a warning. */
            gst_clear_buffer(&self->config);
            if (codec_data && G_VALUE_HOLDS(codec_data, GST_TYPE_BUFFER) && gst_value_get_buffer(codec_data))
                self->config = gst_buffer_ref(gst_value_get_buffer(codec_data));
            gst_structure_remove_field(out_s, "codec_data");
            self->mode = AAC_TRANSFORM_RAW_TO_ADTS;
        } else if (g_str_equal(in_format, "adts") && g_str_equal(down_format, "raw")) {
            AdtsHeader header;
            guint8 asc[2];

            if (!aac_transform_read_adts_header(buf, &header)) {
                GST_WARNING_OBJECT(self, "No ADTS header to configure from, dropping frame");
                goto retry;
            }
            /* Packs the header fields into the 2-byte form that adts_fields unpacks. AAC-LC at
               48000 Hz (index 3) in stereo gives 11 90; the index is split, three bits in the
               first byte and its lowest bit on top of the second. */
            asc[0] = (guint8)((header.object_type << 3) | (header.sampling_index >> 1));
            asc[1] = (guint8)(((header.sampling_index & 0x01) << 7) | (header.channel_configuration << 3));
            gst_clear_buffer(&self->config);
            self->config = gst_buffer_new_memdup(asc, 2);
            gst_structure_set(out_s, "codec_data", GST_TYPE_BUFFER, self->config, NULL);
            self->mode = AAC_TRANSFORM_ADTS_TO_RAW;
        } else if (g_str_equal(in_format, "loas") &&
                   (g_str_equal(down_format, "raw") || g_str_equal(down_format, "adts"))) {
            GstBuffer* config = NULL;

            /* Fails for a frame that merely reuses an earlier configuration. The reconfigure flag
               then stays set, and frames are dropped until one brings its own configuration. The
               old config is released only after a new one is in hand. */
            if (!aac_transform_parse_loas(self, buf, &config, NULL) || !config) {
                gst_clear_buffer(&config);
                goto retry;
            }
            gst_clear_buffer(&self->config);
            self->config = config;
            if (g_str_equal(down_format, "raw")) {
                gst_structure_set(out_s, "codec_data", GST_TYPE_BUFFER, self->config, NULL);
                self->mode = AAC_TRANSFORM_LOAS_TO_RAW;
            } else {
                self->mode = AAC_TRANSFORM_LOAS_TO_ADTS;
            }
        } else {
            GST_WARNING_OBJECT(self, "Working in unknown mode (neither raw->adts or adts->raw)");
        }
        if (down_format)
            gst_structure_set(out_s, "stream-format", G_TYPE_STRING, down_format, NULL);
    }

    codec_data = gst_structure_get_value(out_s, "codec_data");
    if (codec_data && G_VALUE_HOLDS(codec_data, GST_TYPE_BUFFER) && gst_value_get_buffer(codec_data)) {
        gsize size = gst_buffer_get_size(gst_value_get_buffer(codec_data));
        /* HE-AAC is recognised by size alone: explicit SBR signalling takes 25 bits, so 4 bytes,
           against 2 for plain AAC-LC. Only the caps change, for example from 24000 to 48000;
           self->rate keeps the core rate that the frame timing needs. Raw to ADTS has removed
           codec_data above and so is not doubled. */
        if ((size == 4 || size == 5) && self->rate > 0 && self->rate <= 24000)
            gst_structure_set(out_s, "rate", G_TYPE_INT, self->rate * 2, NULL);
    }

    GST_DEBUG_OBJECT(self, "mode %d, output caps %" GST_PTR_FORMAT, self->mode, output);
    if (!gst_pad_push_event(self->srcpad, gst_event_new_caps(output)))
        GST_WARNING_OBJECT(self, "Couldn't push transformed caps");
    /* Cleared on success only; the retry exit leaves it set so that the next buffer tries again. */
    g_atomic_int_set(&self->reconfigure, FALSE);

    gst_caps_unref(output);
    gst_caps_unref(downstream);
    gst_caps_unref(input);
    return TRUE;

retry:
    gst_caps_unref(output);
    gst_caps_unref(downstream);
    gst_caps_unref(input);
    return FALSE;
}

/* ---- Data flow ----------------------------------------------------------------------------- */

static GstFlowReturn aac_transform_chain(GstPad* pad, GstObject* parent, GstBuffer* buf)
{
    /* Owns buf and must push or release it on every path. The order is fixed: times first, then
       reconfiguration with its caps, then the held segment, then data. */
    AACTransform* self = (AACTransform*)parent;
    GstBuffer* out = NULL;
    (void)pad;

    /* The buffer may be shared with other holders, so it is made writable before its PTS is
       changed; that call can return a different buffer. */
    if (!GST_BUFFER_PTS_IS_VALID(buf) && GST_CLOCK_TIME_IS_VALID(self->next_pts)) {
        buf = gst_buffer_make_writable(buf);
        GST_BUFFER_PTS(buf) = self->next_pts;
    }
    /* At 48000 Hz a frame lasts 21333333 ns. A valid PTS from upstream replaces the prediction, so
       rounding does not build up across it. This runs before the reconfiguration, so a frame
       dropped there still advances the time. */
    if (GST_BUFFER_PTS_IS_VALID(buf) && self->rate > 0 && self->channels > 0)
        self->next_pts = GST_BUFFER_PTS(buf) + gst_util_uint64_scale_int(1024, GST_SECOND, self->rate);

    /* Dropping with GST_FLOW_OK keeps upstream sending, which is needed for a later frame to
       supply the configuration. */
    if (g_atomic_int_get(&self->reconfigure) && !aac_transform_reconfigure(self, buf)) {
        gst_buffer_unref(buf);
        return GST_FLOW_OK;
    }

    if (self->segment_pending) {
        /* Returns a reference of its own, which pushing the event consumes. */
        GstEvent* segment = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
        if (segment)
            gst_pad_push_event(self->srcpad, segment);
        self->segment_pending = FALSE;
    }

    switch (self->mode) {
    /* Gives buf away, so it must return before the unref below that serves the converting modes. */
    case AAC_TRANSFORM_PASS_THROUGH:
        return gst_pad_push(self->srcpad, buf);
    case AAC_TRANSFORM_RAW_TO_ADTS:
        out = aac_transform_raw_to_adts(self, buf);
        break;
    case AAC_TRANSFORM_ADTS_TO_RAW:
        out = aac_transform_adts_to_raw(self, buf);
        break;
    case AAC_TRANSFORM_LOAS_TO_ADTS: {
        /* Two steps through a temporary raw buffer; raw_to_adts only borrows it, so it is released
           here. */
        GstBuffer* raw = aac_transform_loas_to_raw(self, buf);
        if (raw) {
            out = aac_transform_raw_to_adts(self, raw);
            gst_buffer_unref(raw);
        }
        break;
    }
    case AAC_TRANSFORM_LOAS_TO_RAW:
        out = aac_transform_loas_to_raw(self, buf);
        break;
    }
    gst_buffer_unref(buf);

    /* A frame that could not be converted is skipped without ending the stream. */
    if (!out) {
        GST_WARNING_OBJECT(self, "AAC Transform doesn't have output buffer");
        return GST_FLOW_OK;
    }
    return gst_pad_push(self->srcpad, out);
}

/* Caps and segment are not passed on as they arrive: the output caps depend on the first buffer,
   so the chain function sends both when it has them. */
static gboolean aac_transform_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AACTransform* self = (AACTransform*)parent;

    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        GstStructure* s;

        gst_event_parse_caps(event, &caps);
        s = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : NULL;
        /* Reset first because the getters leave their target alone when a field is missing, and
           the previous stream's values would survive. */
        self->rate = 0;
        self->channels = 0;
        if (s) {
            gst_structure_get_int(s, "rate", &self->rate);
            gst_structure_get_int(s, "channels", &self->channels);
        }
        /* The default handler accepts the caps but forwards them only for pads with the proxy-caps
           flag, which is not set here. Downstream therefore sees just the caps made in
           aac_transform_reconfigure. */
        g_atomic_int_set(&self->reconfigure, TRUE);
        break;
    }
    case GST_EVENT_SEGMENT:
        /* Returning TRUE makes GStreamer store the event as sticky on the sink pad, where the
           chain function fetches it. The predicted PTS belongs to the old timeline and is
           discarded. */
        self->segment_pending = TRUE;
        self->next_pts = GST_CLOCK_TIME_NONE;
        gst_event_unref(event);
        return TRUE;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean aac_transform_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AACTransform* self = (AACTransform*)parent;

    /* Only marks the work, as this may run on a downstream thread; the next buffer renegotiates.
       The event still travels upstream through the default handler. */
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        g_atomic_int_set(&self->reconfigure, TRUE);
    return gst_pad_event_default(pad, parent, event);
}

static gboolean aac_transform_plugin_init(GstPlugin* plugin)
{
    /* The category has to exist before the element logs anything, so it is set up ahead of the
       registration. */
    GST_DEBUG_CATEGORY_INIT(aac_transform_debug, "aactransform", 0, AAC_TRANSFORM_DESCRIPTION);
    return gst_element_register(plugin, "aactransform", GST_RANK_MARGINAL, aac_transform_get_type());
}

/* Registers the plugin inside the running process instead of loading it from a file, so gst_init
   must have been called. 1 and 5 are the GStreamer version the plugin asks for. */
gboolean aac_transform_register(void)
{
    return gst_plugin_register_static(1, 5, "aactransform", AAC_TRANSFORM_DESCRIPTION, aac_transform_plugin_init,
                                      "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.invalid/");
}
