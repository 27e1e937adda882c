/* vtdec_*: decodes one compressed video format through a DecompressionSession to UYVY. A set-up
 * (VideoToolboxDecoderImpl) is made per set of caps; one made while answering accept-caps waits in
 * `prepared` for set_format to adopt it. "_hw" elements refuse caps when only asked and no
 * hardware session can be made; the others fall back to software. The session's outputs queue up
 * on the streaming thread and are reported to the reordering base after each decode call. */
#define GST_USE_UNSTABLE_API
#include "VideoToolboxDecoder.h"

#include "CodecTable.h"
#include "DecompressionSession.h"
#include "Mpeg4Esds.h"
#include "PlatformElements.h"
#include "ReorderingVideoDecoder.h"
#include "Server/Transcoding/Plugins/Other/AvcCodecData.h"
#include "SystemVersion.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gstmpegvideoparser.h>
#include <gst/video/video.h>

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(video_toolbox_decoder_debug);
#define GST_CAT_DEFAULT video_toolbox_decoder_debug

/* Hardware-only elements rank one higher, so automatic plugging tries them before a
   software-capable element for the same caps. */
#define RANK_SOFTWARE 64
#define RANK_HARDWARE_ONLY 65
/* Passed to the base class in set_format: up to this many decode errors are reported as warnings
   before the stream fails. */
#define TOLERATED_DECODE_ERRORS 150
/* Look-ahead in frames by format, given to the reordering base when a set-up is made. H.264
   derives its own from the stream's reference frame count. */
#define MPEG2_QUEUE_SIZE 4
#define MPEG1_QUEUE_SIZE 1
#define DEFAULT_QUEUE_SIZE 10
#define HIGHEST_PROFILE_IDC 100
/* Allocation alignment as a mask: 16 bytes. */
#define OUTPUT_ALIGNMENT 15

typedef struct _VideoToolboxDecoder VideoToolboxDecoder;
typedef struct _VideoToolboxDecoderClass VideoToolboxDecoderClass;

/* One decompression set-up for one set of caps. */
typedef struct
{
    VideoToolboxDecoder* decoder; /* owner, not a reference */
    /* Private copy that impl_made_for compares with later caps to decide whether this set-up can
       be reused. */
    GstCaps* caps;
    GstBuffer* codec_data; /* from the caps, or NULL */
    PlatformFormat* format;
    DecompressionSession* session; /* NULL: the set-up is unusable */
    /* Kept per set-up, so the first picture after a change of caps declares the output format
       again. */
    gboolean output_state_set;
    /* Size of the latest decoded picture, which is what the output is declared with, not the size
       in the caps. */
    gint display_width;
    gint display_height;
    /* TRUE unless an MPEG-2 sequence extension or an H.264 SPS says otherwise. */
    gboolean progressive;
    /* A hardware-only element had to try software for this set-up; set_format then makes a new one
       instead of adopting it. */
    gboolean hardware_failed;
    /* Filled by session_output and emptied by report_outputs, so pictures are not processed inside
       the session's callback. */
    GAsyncQueue* outputs; /* OutputRecord* */
} VideoToolboxDecoderImpl;

typedef struct
{
    PlatformPicture* image; /* NULL: no picture */
    /* The frame's system_frame_number, by which report_outputs finds the frame again. */
    guint32 frame_number;
} OutputRecord;

struct _VideoToolboxDecoder
{
    ReorderingVideoDecoder parent;

    /* Both guarded by the object lock: accept-caps queries arrive on other threads. */
    VideoToolboxDecoderImpl* prepared;
    /* Set-up for the caps in force, the one that decode works with. */
    VideoToolboxDecoderImpl* current;
    /* The sink pad's handler from before this class put its own in place; it still answers the
       other queries. */
    GstPadQueryFunction previous_sink_query;
};

struct _VideoToolboxDecoderClass
{
    ReorderingVideoDecoderClass parent_class;
    /* The codec row this element type was registered for; it gives the type its caps and codec
       type. */
    const CodecEntry* entry;
};

typedef enum
{
    DECODE_FRAME,
    /* Both this and DECODE_FLUSH wait for outstanding outputs and carry no frame. They differ in
       what becomes of the pictures: the end of the stream delivers them, a flush drops them. */
    DECODE_END_OF_STREAM,
    DECODE_FLUSH
} DecodeKind;

/* One variable serves all the vtdec_* types, which is possible because they are registered with
   the same parent type. */
static GstElementClass* parent_class = NULL;

/* Plain casts without a runtime check, because there is one GType per codec row and no common type
   to check against. */
#define VIDEO_TOOLBOX_DECODER(obj) ((VideoToolboxDecoder*)(obj))
#define VIDEO_TOOLBOX_DECODER_GET_CLASS(obj) ((VideoToolboxDecoderClass*)G_OBJECT_GET_CLASS(obj))

static guint32 codec_type_of(VideoToolboxDecoder* self)
{
    return VIDEO_TOOLBOX_DECODER_GET_CLASS(self)->entry->vt_codec_type;
}

/* --- Output records */

static void output_record_free(OutputRecord* record)
{
    platform_picture_unref(record->image);
    g_free(record);
}

/* Called by the session, here always on the streaming thread. */
static void session_output(gpointer refcon, PlatformStatus status, guint info_flags, PlatformPicture* picture,
                           guint32 frame_ref)
{
    (void)status;
    VideoToolboxDecoderImpl* impl = refcon;
    /* A record is queued even when there is no picture, so that report_outputs can drop the frame.
       Otherwise it would stay in the reordering queue and hold back later pictures. */
    OutputRecord* record = g_new0(OutputRecord, 1);
    /* The record outlives this call, so it takes its own reference to the picture. */
    if (picture && !(info_flags & PLATFORM_INFO_FRAME_DROPPED))
        record->image = platform_picture_ref(picture);
    record->frame_number = frame_ref;
    g_async_queue_push(impl->outputs, record);
}

/* --- Set-ups */

static void impl_free(VideoToolboxDecoderImpl* impl)
{
    if (!impl)
        return;
    /* The session goes first because its callback writes to `outputs` through this very structure. */
    decompression_session_free(impl->session);
    g_async_queue_unref(impl->outputs);
    platform_format_unref(impl->format);
    gst_caps_unref(impl->caps);
    if (impl->codec_data)
        gst_buffer_unref(impl->codec_data);
    g_free(impl);
}

/* The parser leaves the size of the data's last packet open: it runs to the end. */
static void complete_last_packet(GstMpegVideoPacket* packet, gsize size)
{
    /* With 40 bytes of data and a last packet at offset 12, the size becomes 28. */
    if (packet->size < 0)
        packet->size = (gint)(size - packet->offset);
}

/* Reads the MPEG-2 sequence extension of the codec data; FALSE when the data holds no packet or
 * nothing follows its first one. */
static gboolean read_mpeg2_sequence(VideoToolboxDecoderImpl* impl, const guint8* data, gsize size)
{
    GstMpegVideoPacket packet;
    guint offset = 0;
    int index = 0;
    int last = -1;
    while (offset < size && gst_mpeg_video_parse(&packet, data, size, offset)) {
        complete_last_packet(&packet, size);
        /* `last` ends as the index of the last packet reached. A lone sequence header leaves it at
           0 and the result is FALSE; a header followed by an extension makes it 1 and the result
           TRUE. */
        last = index;
        GstMpegVideoSequenceExt extension;
        if (packet.type == GST_MPEG_VIDEO_PACKET_EXTENSION &&
            gst_mpeg_video_packet_parse_sequence_extension(&packet, &extension)) {
            /* Without a sequence extension the value from impl_new, TRUE, stays. */
            impl->progressive = extension.progressive;
            break;
        }
        if (packet.size <= 0)
            break;
        /* The next search starts where this packet's data ends. */
        offset = packet.offset + (guint)packet.size;
        ++index;
    }
    return last > 0;
}

typedef struct
{
    GPtrArray* units; /* GBytes* of each SPS */
} SpsList;

static void collect_sps(const guint8* nal, gsize size, gboolean is_sps, gpointer user_data)
{
    /* The bytes are copied, so the list stays valid after the parser of the codec data has moved
       on. */
    if (is_sps)
        g_ptr_array_add(((SpsList*)user_data)->units, g_bytes_new(nal, size));
}

/* Reads the first SPS of avcC codec data that parses; FALSE (and no session) when none does or
 * its profile is beyond High. */
static gboolean read_h264_sequence(VideoToolboxDecoderImpl* impl)
{
    VideoToolboxDecoder* self = impl->decoder;
    SpsList list = {g_ptr_array_new_with_free_func((GDestroyNotify)g_bytes_unref)};
    if (impl->codec_data)
        avc_codec_data_parameter_sets(impl->codec_data, collect_sps, &list, GST_CAT_DEFAULT, G_OBJECT(self));

    gboolean found = FALSE;
    GstH264SPS sps;
    for (guint i = 0; i < list.units->len && !found; ++i) {
        gsize size = 0;
        const guint8* data = g_bytes_get_data(g_ptr_array_index(list.units, i), &size);
        /* A usable unit has its header byte and at least one byte of content. */
        if (size < 2)
            continue;
        /* Units in avcC data carry no start code, so the descriptor is filled in by hand instead
           of being searched for. A first byte of 0x67 gives type 7 (SPS) and ref_idc 3. */
        GstH264NalUnit nalu;
        memset(&nalu, 0, sizeof(nalu));
        nalu.type = data[0] & 0x1F;
        nalu.ref_idc = (data[0] >> 5) & 3;
        nalu.data = (guint8*)data;
        nalu.offset = 0;
        nalu.size = (guint)size;
        nalu.header_bytes = 1;
        nalu.valid = TRUE;
        found = gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK;
    }
    g_ptr_array_unref(list.units);
    if (!found) {
        GST_ERROR_OBJECT(self, "Couldn't parse H.264 SPS");
        return FALSE;
    }

    /* The flag is 1 when the stream has frame macroblocks only, that is, no field coding. The
       values needed are read out before the SPS is cleared. */
    impl->progressive = sps.frame_mbs_only_flag == 1;
    const int profile = sps.profile_idc;
    const int reference_frames = sps.num_ref_frames;
    gst_h264_sps_clear(&sps);
    /* A plain numeric comparison: 66, 77 and 100 pass, while 110, 122 and 244 are refused. The
       caller then leaves the set-up without a session, which makes the caps unacceptable. */
    if (profile > HIGHEST_PROFILE_IDC) {
        GST_WARNING_OBJECT(self, "Unsupported H.264 profile (%i)", profile);
        return FALSE;
    }
    /* A picture can be reordered no further than the reference frames allow, so a stream with 4 of
       them gets a look-ahead of 5. */
    reordering_video_decoder_set_queue_size(&self->parent, reference_frames + 1);
    return TRUE;
}

static PlatformFormat* make_format(VideoToolboxDecoderImpl* impl, guint32 type, gint width, gint height)
{
    PlatformFormat* format = platform_format_new(type, width, height);
    if (!format) {
        GST_ERROR_OBJECT(impl->decoder, "Error creating video format description: %d", PLATFORM_ERROR_PARAMETER);
        return NULL;
    }
    GstMapInfo map;
    /* The codec data becomes an atom of the format: wrapped in an esds descriptor for MPEG-4,
       unchanged as avcC for H.264. Other types get no atom, and neither does a stream without
       codec data. */
    if (impl->codec_data && gst_buffer_map(impl->codec_data, &map, GST_MAP_READ)) {
        if (type == PLATFORM_CODEC_MP4V) {
            GBytes* esds = mpeg4_esds_build(map.data, map.size);
            platform_format_set_atom(format, "esds", esds);
            g_bytes_unref(esds);
        } else if (type == PLATFORM_CODEC_AVC1) {
            GBytes* avcc = g_bytes_new(map.data, map.size);
            platform_format_set_atom(format, "avcC", avcc);
            g_bytes_unref(avcc);
        }
        gst_buffer_unmap(impl->codec_data, &map);
    }
    return format;
}

/* Tries to fill impl->session, if need be twice. The outcome is read from the session pointer, not
   from a return value. */
static void make_session(VideoToolboxDecoderImpl* impl, gint width, gint height, gboolean allow_fallback)
{
    VideoToolboxDecoder* self = impl->decoder;
    const CodecEntry* entry = VIDEO_TOOLBOX_DECODER_GET_CLASS(self)->entry;
    const gboolean hardware_row = vn_codec_entry_requires_hw_acceleration(entry);
    /* For H.264 the first attempt insists on hardware whichever element is asking; for other
       codecs it does not. */
    const gboolean require_hardware = entry->vt_codec_type == PLATFORM_CODEC_AVC1;

    PlatformStatus status = decompression_session_create(impl->format, require_hardware, width, height,
                                                         session_output, impl, &impl->session);
    /* The second attempt drops the demand for hardware. A hardware-only element gets it just when
       the caller allows the fallback, so a mere query about caps can end in a refusal; the other
       elements get it in any case. */
    if (status != PLATFORM_OK && (allow_fallback || !hardware_row)) {
        if (allow_fallback && hardware_row)
            impl->hardware_failed = TRUE;
        GST_WARNING_OBJECT(self, "Hardware decoder failed. Trying software decoder");
        status = decompression_session_create(impl->format, FALSE, width, height, session_output, impl,
                                              &impl->session);
    }
    if (status != PLATFORM_OK)
        GST_ERROR_OBJECT(self, "Error creating decompression session: %d", status);
}

/* Builds a set-up and returns it even when a step fails, because callers judge it by whether
   `session` is set. A failed set-up is still worth keeping: the same caps asked about again are
   refused without another attempt. The caller owns the result and frees it with impl_free. */
static VideoToolboxDecoderImpl* impl_new(VideoToolboxDecoder* self, GstCaps* caps, gboolean allow_fallback)
{
    VideoToolboxDecoderImpl* impl = g_new0(VideoToolboxDecoderImpl, 1);
    impl->decoder = self;
    impl->caps = gst_caps_copy(caps);
    impl->outputs = g_async_queue_new_full((GDestroyNotify)output_record_free);
    impl->progressive = TRUE;

    /* The first structure alone is used; empty caps leave width and height at 0 and are turned
       away below. */
    const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : NULL;
    gint width = 0;
    gint height = 0;
    if (structure) {
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        const GValue* value = gst_structure_get_value(structure, "codec_data");
        /* The structure merely lends the buffer, so the set-up takes a reference that impl_free
           releases. */
        if (value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER))
            impl->codec_data = gst_buffer_ref(gst_value_get_buffer(value));
    }
    if (width == 0 || height == 0) {
        GST_WARNING_OBJECT(self, "Missing width or height from caps. This should not happen");
        return impl;
    }

    const guint32 type = codec_type_of(self);
    ReorderingVideoDecoder* base = &self->parent;
    if (type == PLATFORM_CODEC_MP2V) {
        GstMapInfo map;
        gboolean parsed = FALSE;
        if (impl->codec_data && gst_buffer_map(impl->codec_data, &map, GST_MAP_READ)) {
            parsed = read_mpeg2_sequence(impl, map.data, map.size);
            gst_buffer_unmap(impl->codec_data, &map);
        }
        /* MPEG-2 cannot start without its sequence header: missing codec data, or data with a
           single packet, leaves the set-up without a session. */
        if (!parsed) {
            GST_ERROR_OBJECT(self, "Couldn't parse MPEG 2 sequence");
            return impl;
        }
        reordering_video_decoder_set_queue_size(base, MPEG2_QUEUE_SIZE);
    } else if (type == PLATFORM_CODEC_AVC1) {
        /* Sets the look-ahead itself, from the SPS. */
        if (!read_h264_sequence(impl))
            return impl;
    } else if (type == PLATFORM_CODEC_MP1V) {
        reordering_video_decoder_set_queue_size(base, MPEG1_QUEUE_SIZE);
    } else {
        reordering_video_decoder_set_queue_size(base, DEFAULT_QUEUE_SIZE);
    }

    impl->format = make_format(impl, type, width, height);
    if (impl->format)
        make_session(impl, width, height, allow_fallback);
    return impl;
}

static gboolean impl_made_for(const VideoToolboxDecoderImpl* impl, GstCaps* caps)
{
    /* Accepts a NULL set-up, so callers can pass `prepared` and `current` unchecked. The codec
       data is part of the caps, so a change in it alone calls for a new set-up. */
    return impl && gst_caps_is_equal(impl->caps, caps);
}

/* --- Element */

static void video_toolbox_decoder_finalize(GObject* object);
static gboolean video_toolbox_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query);
static gboolean video_toolbox_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* state);
static gboolean video_toolbox_decoder_propose_allocation(GstVideoDecoder* decoder, GstQuery* query);
static gboolean video_toolbox_decoder_decide_allocation(GstVideoDecoder* decoder, GstQuery* query);
static gboolean video_toolbox_decoder_stop(GstVideoDecoder* decoder);
static GstFlowReturn video_toolbox_decoder_handle_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame);
static GstFlowReturn video_toolbox_decoder_finish(ReorderingVideoDecoder* decoder);
static gboolean video_toolbox_decoder_flush(ReorderingVideoDecoder* decoder);

static void video_toolbox_decoder_class_init(gpointer g_class, gpointer class_data)
{
    VideoToolboxDecoderClass* klass = g_class;
    GObjectClass* gobject_class = G_OBJECT_CLASS(g_class);
    GstElementClass* element_class = GST_ELEMENT_CLASS(g_class);
    GstVideoDecoderClass* decoder_class = GST_VIDEO_DECODER_CLASS(g_class);
    ReorderingVideoDecoderClass* reordering_class = REORDERING_VIDEO_DECODER_CLASS(g_class);

    /* This runs once for each codec type, and the parent class found is the same one each time. */
    if (!parent_class)
        parent_class = g_type_class_peek_parent(g_class);
    /* Must come before the pad templates, which take the sink caps from the entry. */
    klass->entry = class_data;

    gobject_class->finalize = video_toolbox_decoder_finalize;

    platform_element_add_pad_template(element_class, "sink", GST_PAD_SINK, klass->entry->caps);
    /* Left general here; set_output_state later fixes the format to UYVY. */
    platform_element_add_pad_template(element_class, "src", GST_PAD_SRC, "video/x-raw");
    gst_element_class_set_static_metadata(element_class, "VideoToolboxDecoder", "Codec/Decoder/Video",
                                          "Decode Video using VLC", "Pelloro developers");

    decoder_class->set_format = GST_DEBUG_FUNCPTR(video_toolbox_decoder_set_format);
    decoder_class->propose_allocation = GST_DEBUG_FUNCPTR(video_toolbox_decoder_propose_allocation);
    decoder_class->decide_allocation = GST_DEBUG_FUNCPTR(video_toolbox_decoder_decide_allocation);
    decoder_class->stop = GST_DEBUG_FUNCPTR(video_toolbox_decoder_stop);
    reordering_class->handle_frame = GST_DEBUG_FUNCPTR(video_toolbox_decoder_handle_frame);
    reordering_class->finish = GST_DEBUG_FUNCPTR(video_toolbox_decoder_finish);
    reordering_class->flush = GST_DEBUG_FUNCPTR(video_toolbox_decoder_flush);
}

static void video_toolbox_decoder_init(GTypeInstance* instance, gpointer g_class)
{
    (void)g_class;
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(instance);
    GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(self);
    /* GstVideoDecoder has created the sink pad by now. Its query function is saved before being
       replaced, because video_toolbox_decoder_sink_query passes on to it whatever it does not
       answer. */
    self->previous_sink_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, GST_DEBUG_FUNCPTR(video_toolbox_decoder_sink_query));
}

static void release_set_ups(VideoToolboxDecoder* self)
{
    /* The pointers are cleared under the same lock that accept-caps queries take, so a query
       cannot pick up a freed set-up. Calling this again, as finalize does after stop, finds
       nothing left to free. */
    GST_OBJECT_LOCK(self);
    impl_free(self->prepared);
    impl_free(self->current);
    self->prepared = NULL;
    self->current = NULL;
    GST_OBJECT_UNLOCK(self);
}

static void video_toolbox_decoder_finalize(GObject* object)
{
    /* Must precede the parent's finalize, which flushes and so calls back into
       video_toolbox_decoder_flush. With `current` already NULL, that call does nothing. */
    release_set_ups(VIDEO_TOOLBOX_DECODER(object));
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* Answers by actually making a session for the caps, since that is what shows whether they can be
   decoded. TRUE is returned in either case because it means that the query was handled; the
   verdict itself is stored in the query. */
static gboolean answer_accept_caps(VideoToolboxDecoder* self, GstPad* pad, GstQuery* query)
{
    GstCaps* caps = NULL;
    gst_query_parse_accept_caps(query, &caps);

    /* Caps outside the sink template never reach a session. */
    GstCaps* template_caps = gst_pad_get_pad_template_caps(pad);
    const gboolean fits = caps && gst_caps_is_subset(caps, template_caps);
    gst_caps_unref(template_caps);
    if (!fits) {
        gst_query_set_accept_caps_result(query, FALSE);
        return TRUE;
    }

    /* Held until the verdict is read, session creation included, so that set_format on the
       streaming thread can neither adopt nor free the set-up in between. */
    GST_OBJECT_LOCK(self);
    VideoToolboxDecoderImpl* chosen;
    /* An existing set-up for equal caps answers without a new session, which keeps repeated
       queries cheap. */
    if (impl_made_for(self->prepared, caps)) {
        chosen = self->prepared;
    } else if (impl_made_for(self->current, caps)) {
        chosen = self->current;
    } else {
        impl_free(self->prepared);
        /* One prepared set-up is kept, so a query for different caps replaces it. Fallback to
           software is allowed when the element already has a current set-up; an idle hardware-only
           element refuses instead, which leaves room for another decoder to be chosen. */
        self->prepared = impl_new(self, caps, self->current != NULL);
        chosen = self->prepared;
    }
    const gboolean accepted = chosen->session != NULL;
    GST_OBJECT_UNLOCK(self);

    gst_query_set_accept_caps_result(query, accepted);
    return TRUE;
}

static gboolean video_toolbox_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS)
        return answer_accept_caps(self, pad, query);
    return self->previous_sink_query(pad, parent, query);
}

static gboolean video_toolbox_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* state)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(decoder);
    gboolean usable;

    GST_OBJECT_LOCK(self);
    /* Equal caps keep the running session, together with what it still has to deliver. */
    if (impl_made_for(self->current, state->caps)) {
        usable = self->current->session != NULL;
        GST_OBJECT_UNLOCK(self);
        return usable;
    }
    /* The old set-up is released before a new session may be made, so the two do not exist side by
       side. */
    impl_free(self->current);
    self->current = NULL;

    /* Adoption moves ownership, so `prepared` is cleared to avoid a second free. A set-up whose
       hardware attempt failed is not adopted: impl_new runs again and gives the hardware another
       chance before software. */
    if (impl_made_for(self->prepared, state->caps) && !self->prepared->hardware_failed) {
        self->current = self->prepared;
        self->prepared = NULL;
    } else {
        self->current = impl_new(self, state->caps, TRUE);
    }
    usable = self->current->session != NULL;
    GST_OBJECT_UNLOCK(self);

    if (usable)
        gst_video_decoder_set_max_errors(decoder, TOLERATED_DECODE_ERRORS);
    return usable;
}

/* Asks upstream for input memory with zeroed padding and 16-byte alignment, then lets the parent
   class add its own proposals. */
static gboolean video_toolbox_decoder_propose_allocation(GstVideoDecoder* decoder, GstQuery* query)
{
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    params.flags = GST_MEMORY_FLAG_ZERO_PADDED;
    params.align = OUTPUT_ALIGNMENT;
    gst_query_add_allocation_param(query, NULL, &params);
    return GST_VIDEO_DECODER_CLASS(parent_class)->propose_allocation(decoder, query);
}

/* Padding like the session's own pictures. */
static void session_alignment(VideoToolboxDecoder* self, GstVideoAlignment* alignment)
{
    /* These stay 0, meaning no padding, when there is no usable session. */
    gsize left = 0, top = 0, right = 0, bottom = 0;
    gst_video_alignment_reset(alignment);
    /* The lock covers the use of the session as well, because a query on another thread may free
       `prepared` at any moment. */
    GST_OBJECT_LOCK(self);
    VideoToolboxDecoderImpl* impl = self->current ? self->current : self->prepared;
    if (impl && impl->session)
        decompression_session_get_extended_pixels(impl->session, &left, &top, &right, &bottom);
    GST_OBJECT_UNLOCK(self);
    alignment->padding_left = (guint)left;
    alignment->padding_top = (guint)top;
    alignment->padding_right = (guint)right;
    alignment->padding_bottom = (guint)bottom;
}

static gboolean video_toolbox_decoder_decide_allocation(GstVideoDecoder* decoder, GstQuery* query)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(decoder);
    /* The parent settles pool and allocator first; the rest of this method adjusts its choice. */
    if (!GST_VIDEO_DECODER_CLASS(parent_class)->decide_allocation(decoder, query))
        return FALSE;

    GstAllocator* allocator = NULL;
    GstAllocationParams params;
    if (gst_query_get_n_allocation_params(query) > 0) {
        gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
        /* Alignments are masks of the form 2^n - 1, so the larger one satisfies both: 31 (32
           bytes) stays 31, and 0 becomes 15. */
        params.align = MAX(params.align, OUTPUT_ALIGNMENT);
        gst_query_set_nth_allocation_param(query, 0, allocator, &params);
    } else {
        gst_allocation_params_init(&params);
        params.align = OUTPUT_ALIGNMENT;
        gst_query_add_allocation_param(query, NULL, &params);
    }

    GstBufferPool* pool = NULL;
    guint size = 0, min = 0, max = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    gboolean replaced = FALSE;
    /* A maximum of 0 means unlimited and is kept, as is 32 or more. A pool capped at 4, say, is
       replaced by a video pool without a cap, with the same size and minimum. */
    if (!pool || (max >= 1 && max <= 31)) {
        /* A small cap starves a decoder that holds pictures back. */
        if (pool)
            gst_object_unref(pool);
        pool = gst_video_buffer_pool_new();
        max = 0;
        replaced = TRUE;
    }

    GstCaps* caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    /* This is a copy of the pool's configuration, so changes take effect through
       gst_buffer_pool_set_config below, which also takes ownership of it. */
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    gst_buffer_pool_config_set_allocator(config, allocator, &params);
    /* Padding changes strides and plane offsets, which downstream learns from the video meta.
       Without support for that meta, the pool therefore gets no alignment. */
    if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL)) {
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        if (gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT)) {
            GstVideoAlignment alignment;
            session_alignment(self, &alignment);
            gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
            gst_buffer_pool_config_set_video_alignment(config, &alignment);
        }
    }
    gst_buffer_pool_set_config(pool, config);
    /* A pool that was kept is already in the query and has been configured in place; a new one has
       to be written back. */
    if (replaced) {
        if (gst_query_get_n_allocation_pools(query) > 0)
            gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
        else
            gst_query_add_allocation_pool(query, pool, size, min, max);
    }
    /* Gives back the reference from parsing the query or from creating the pool; the query holds
       its own. */
    gst_object_unref(pool);
    if (allocator)
        gst_object_unref(allocator);
    return TRUE;
}

static gboolean video_toolbox_decoder_stop(GstVideoDecoder* decoder)
{
    /* Frees the sessions on the way down, so a restarted element builds its set-up again from the
       next caps. */
    release_set_ups(VIDEO_TOOLBOX_DECODER(decoder));
    return TRUE;
}

/* --- Decoding */

static gboolean buffer_equals_bytes(GstBuffer* buffer, const GstMapInfo* bytes)
{
    /* The size is compared first, so this means equality and not just a common beginning. */
    return gst_buffer_get_size(buffer) == bytes->size && gst_buffer_memcmp(buffer, 0, bytes->data, bytes->size) == 0;
}

static gboolean buffer_begins_with(GstBuffer* buffer, const GstMapInfo* bytes)
{
    return gst_buffer_get_size(buffer) >= bytes->size && gst_buffer_memcmp(buffer, 0, bytes->data, bytes->size) == 0;
}

/* MPEG-1/2 frames must carry the sequence header the decoder was set up with: a frame of only
 * that header is dropped (TRUE), others get it in front. */
static gboolean prepare_mpeg_input(VideoToolboxDecoder* self, VideoToolboxDecoderImpl* impl, GstVideoCodecFrame* frame)
{
    (void)self;
    GstMapInfo header;
    /* An unreadable header leaves the frame as it is, to be decoded without the addition. */
    if (!gst_buffer_map(impl->codec_data, &header, GST_MAP_READ))
        return FALSE;
    GstBuffer* input = frame->input_buffer;
    gboolean only_header = buffer_equals_bytes(input, &header);
    /* Three cases: the input equals the header and is to be dropped, it already begins with the
       header and stays as it is, or the header goes in front. A 12-byte header and a 1000-byte
       picture make 1012 bytes, with the picture starting at offset 12. */
    if (!only_header && !buffer_begins_with(input, &header)) {
        const gsize input_size = gst_buffer_get_size(input);
        GstBuffer* joined = gst_buffer_new_allocate(NULL, header.size + input_size, NULL);
        gst_buffer_fill(joined, 0, header.data, header.size);
        GstMapInfo body;
        if (gst_buffer_map(input, &body, GST_MAP_READ)) {
            gst_buffer_fill(joined, header.size, body.data, body.size);
            gst_buffer_unmap(input, &body);
        }
        /* Copies flags, timestamps and metas but no memory. sample_of reads its times from the
           input buffer, so without this the sample would lose them. */
        gst_buffer_copy_into(joined, input,
                             (GstBufferCopyFlags)(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
                             0, -1);
        /* The frame owns its input buffer: the old reference is released and the joined buffer
           takes its place, where mark_mpeg2_fields reads it later. */
        gst_buffer_unref(frame->input_buffer);
        frame->input_buffer = joined;
    }
    gst_buffer_unmap(impl->codec_data, &header);
    return only_header;
}

/* The frame's input as a sample of the set-up's format, or NULL. */
static PlatformSample* sample_of(VideoToolboxDecoderImpl* impl, GstBuffer* input)
{
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ))
        return NULL;
    /* Copies the data, so the mapping can end before the sample is decoded. */
    GBytes* bytes = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(input, &map);
    PlatformSample* sample = platform_sample_new(bytes, impl->format);
    g_bytes_unref(bytes);
    sample->pts = GST_BUFFER_PTS(input);
    sample->dts = GST_BUFFER_DTS(input);
    sample->duration = GST_BUFFER_DURATION(input);
    return sample;
}

static void set_output_state(VideoToolboxDecoder* self, VideoToolboxDecoderImpl* impl)
{
    /* The base class negotiates when the next output buffer is allocated, so the changes made to
       `info` below still reach the output caps. */
    GstVideoCodecState* state = gst_video_decoder_set_output_state(GST_VIDEO_DECODER(self), GST_VIDEO_FORMAT_UYVY,
                                                                   (guint)impl->display_width,
                                                                   (guint)impl->display_height, NULL);
    /* Mixed leaves it to the flags of the single buffers to say which pictures are interlaced;
       attach_picture sets them. */
    state->info.interlace_mode =
        impl->progressive ? GST_VIDEO_INTERLACE_MODE_PROGRESSIVE : GST_VIDEO_INTERLACE_MODE_MIXED;
    /* No check for empty caps is needed: pictures come from a session, and a session requires a
       width and height read from this same structure. */
    const GstStructure* structure = gst_caps_get_structure(impl->caps, 0);
    gint numerator = 0, denominator = 0;
    /* A missing framerate or one of 0/1 leaves the default in place. The pixel aspect ratio below
       is treated alike. */
    if (gst_structure_get_fraction(structure, "framerate", &numerator, &denominator) && numerator != 0 &&
        denominator != 0) {
        state->info.fps_n = numerator;
        state->info.fps_d = denominator;
    }
    if (gst_structure_get_fraction(structure, "pixel-aspect-ratio", &numerator, &denominator) && numerator != 0 &&
        denominator != 0) {
        state->info.par_n = numerator;
        state->info.par_d = denominator;
    }
    gst_video_codec_state_unref(state);
    impl->output_state_set = TRUE;
}

/* Interlacing flags of an MPEG-2 picture from its picture coding extension. */
static void mark_mpeg2_fields(GstBuffer* input, GstBuffer* output)
{
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ))
        return;
    GstMpegVideoPacket packet;
    guint offset = 0;
    /* Walks the packets of the picture the way read_mpeg2_sequence walks the codec data, and stops
       at the first picture coding extension. */
    while (offset < map.size && gst_mpeg_video_parse(&packet, map.data, map.size, offset)) {
        complete_last_packet(&packet, map.size);
        GstMpegVideoPictureExt extension;
        if (packet.type == GST_MPEG_VIDEO_PACKET_EXTENSION &&
            gst_mpeg_video_packet_parse_picture_extension(&packet, &extension)) {
            /* Flags are added and not cleared, so those set from the picture's own field data
               remain. */
            if (!extension.progressive_frame)
                GST_BUFFER_FLAG_SET(output, GST_VIDEO_BUFFER_FLAG_INTERLACED);
            if (extension.top_field_first)
                GST_BUFFER_FLAG_SET(output, GST_VIDEO_BUFFER_FLAG_TFF);
            if (extension.repeat_first_field)
                GST_BUFFER_FLAG_SET(output, GST_VIDEO_BUFFER_FLAG_RFF);
            break;
        }
        if (packet.size <= 0)
            break;
        offset = packet.offset + (guint)packet.size;
    }
    gst_buffer_unmap(input, &map);
}

/* The picture as the frame's output buffer; FALSE when none could be made. */
static gboolean attach_picture(VideoToolboxDecoder* self, VideoToolboxDecoderImpl* impl, GstVideoCodecFrame* frame,
                               const PlatformPicture* picture)
{
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(self);
    impl->display_width = picture->width;
    impl->display_height = picture->height;
    /* Has to happen before the allocation below, which needs an output format. A picture without a
       size declares nothing. */
    if (!impl->output_state_set && impl->display_width > 0 && impl->display_height > 0)
        set_output_state(self, impl);

    if (frame->output_buffer) {
        GST_WARNING_OBJECT(self,
                           "Frame %p has already output buffer set. This means decoder has output more buffers "
                           "than it got as input",
                           frame);
        gst_buffer_unref(frame->output_buffer);
        frame->output_buffer = NULL;
    }

    GstBuffer* buffer = gst_video_decoder_allocate_output_buffer(decoder);
    GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder);
    GstVideoFrame target;
    /* `target` is filled in just when the mapping succeeds, so everything after this that reads it
       depends on `mapped`. */
    gboolean mapped = buffer && state && gst_video_frame_map(&target, &state->info, buffer, GST_MAP_WRITE);
    if (state)
        gst_video_codec_state_unref(state);
    /* The picture is written once, straight into the buffer, in the buffer's own row stride. */
    const gboolean written = mapped && GST_VIDEO_FRAME_HEIGHT(&target) == picture->height &&
                             platform_picture_read(picture, GST_VIDEO_FRAME_PLANE_DATA(&target, 0),
                                                   (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0));
    /* Unmapped before the buffer is either handed to the frame or released. */
    if (mapped)
        gst_video_frame_unmap(&target);
    /* The frame is left without an output buffer, and report_outputs drops it on seeing FALSE. */
    if (!written) {
        if (buffer)
            gst_buffer_unref(buffer);
        return FALSE;
    }

    /* Two fields mean an interlaced picture. It is marked top field first when the picture gives
       no field order or says that the first line in space is also the earlier one. */
    if (picture->field_count == 2) {
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
        if (picture->field_detail == PLATFORM_FIELD_DETAIL_NONE ||
            picture->field_detail == PLATFORM_FIELD_DETAIL_SPATIAL_FIRST_LINE_EARLY)
            GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
    }
    /* The frame takes over the buffer's reference. */
    frame->output_buffer = buffer;
    /* MPEG-2 states the field order per picture in its bitstream, so those flags are added from
       the input. */
    if (codec_type_of(self) == PLATFORM_CODEC_MP2V && frame->input_buffer)
        mark_mpeg2_fields(frame->input_buffer, buffer);
    return TRUE;
}

/* Reports every waiting output to the reordering base; the base's result for the last one. */
static GstFlowReturn report_outputs(VideoToolboxDecoder* self, VideoToolboxDecoderImpl* impl, gboolean flushing)
{
    ReorderingVideoDecoder* base = &self->parent;
    GstFlowReturn ret = GST_FLOW_OK;
    OutputRecord* record;
    /* Takes what is there without waiting. At the end of a stream or in a flush, decode has
       already waited for the session. */
    while ((record = g_async_queue_try_pop(impl->outputs))) {
        /* Looks the frame up by number and gets a new reference, which the reordering base takes
           over in either branch. When the frame is no longer known, just the record is freed. */
        GstVideoCodecFrame* frame = gst_video_decoder_get_frame(GST_VIDEO_DECODER(self), (int)record->frame_number);
        if (frame && record->image && attach_picture(self, impl, frame, record->image)) {
            /* In a flush even a good picture is dropped, since it belongs to the position being
               left. */
            ret = flushing ? reordering_video_decoder_drop_frame(base, frame)
                           : reordering_video_decoder_finish_frame(base, frame);
        } else if (frame) {
            ret = reordering_video_decoder_drop_frame(base, frame);
        }
        output_record_free(record);
    }
    return ret;
}

/* Runs one step for the three kinds of call: submit a frame, or wait for the session, and then
   report whatever has come out. For DECODE_FRAME it uses up the frame's reference on every path;
   the other kinds pass NULL for the frame. */
static GstFlowReturn decode(VideoToolboxDecoder* self, VideoToolboxDecoderImpl* impl, GstVideoCodecFrame* frame,
                            DecodeKind kind)
{
    if (kind == DECODE_FRAME) {
        const guint32 type = codec_type_of(self);
        /* Without codec data there is no header to put in front, so the input goes to the session
           unchanged. */
        if ((type == PLATFORM_CODEC_MP1V || type == PLATFORM_CODEC_MP2V) && impl->codec_data &&
            prepare_mpeg_input(self, impl, frame))
            return reordering_video_decoder_drop_frame(&self->parent, frame);

        /* Stands as the result if no sample can be made, so that case ends in the error branch
           below. */
        PlatformStatus status = PLATFORM_ERROR_ALLOCATION;
        PlatformSample* sample = sample_of(impl, frame->input_buffer);
        if (sample) {
            /* The frame number travels through the session and comes back as `frame_ref` in
               session_output, linking the picture to its frame. */
            status = decompression_session_decode_frame(impl->session, sample, DECOMPRESSION_DECODE_TEMPORAL_PROCESSING,
                                                        frame->system_frame_number);
            platform_sample_unref(sample);
        } else {
            const guint32 code = (guint32)status;
            GST_ERROR_OBJECT(self, "Error creating sample buffer: %c%c%c%c", (char)(code >> 24), (char)(code >> 16),
                             (char)(code >> 8), (char)code);
        }
        /* The frame remains alive through the reordering queue and the base class, so
           report_outputs can still look it up by number. `frame` itself must not be used after
           this. */
        gst_video_codec_frame_unref(frame);
        /* Skipped data is not an error; the outputs are reported as usual. */
        if (status != PLATFORM_OK && status != PLATFORM_DECODE_DATA_SKIPPED) {
            GstFlowReturn ret = GST_FLOW_OK;
            GST_ERROR_OBJECT(self, "Decoding frame failed: %d", status);
            /* The macro counts the error and sets `ret`: it stays GST_FLOW_OK within the tolerance
               from set_format, and beyond that an error is posted and GST_FLOW_ERROR returned. */
            GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, (NULL), ("decoding error"), ret);
            return ret;
        }
    } else {
        /* Once this returns, the pending pictures are in `outputs`, so the report that follows is
           complete. */
        decompression_session_wait_for_asynchronous_frames(impl->session);
    }
    return report_outputs(self, impl, kind == DECODE_FLUSH);
}

static VideoToolboxDecoderImpl* current_set_up(VideoToolboxDecoder* self)
{
    /* The lock covers reading the pointer. The set-up can be used after unlocking because
       accept-caps queries free `prepared` and leave `current` alone. */
    GST_OBJECT_LOCK(self);
    VideoToolboxDecoderImpl* impl = self->current;
    GST_OBJECT_UNLOCK(self);
    return impl;
}

static GstFlowReturn video_toolbox_decoder_handle_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(decoder);
    VideoToolboxDecoderImpl* impl = current_set_up(self);
    /* The reference passed in belongs to this method, so it is released even when nothing can be
       decoded. */
    if (!impl || !impl->session) {
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    if (!GST_CLOCK_TIME_IS_VALID(frame->pts) && GST_CLOCK_TIME_IS_VALID(frame->dts))
        frame->pts = frame->dts;
    return decode(self, impl, frame, DECODE_FRAME);
}

static GstFlowReturn video_toolbox_decoder_finish(ReorderingVideoDecoder* decoder)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(decoder);
    VideoToolboxDecoderImpl* impl = current_set_up(self);
    if (!impl || !impl->session)
        return GST_FLOW_ERROR;
    /* The reordering base has handed on its remaining frames before it calls this, so just the
       session's pending outputs are left to collect. */
    return decode(self, impl, NULL, DECODE_END_OF_STREAM);
}

static gboolean video_toolbox_decoder_flush(ReorderingVideoDecoder* decoder)
{
    VideoToolboxDecoder* self = VIDEO_TOOLBOX_DECODER(decoder);
    VideoToolboxDecoderImpl* impl = current_set_up(self);
    /* The result is ignored because a flush delivers nothing downstream. Without a session there
       is nothing to empty, and the flush still succeeds. */
    if (impl && impl->session)
        decode(self, impl, NULL, DECODE_FLUSH);
    return TRUE;
}

/* --- Registration */

gboolean video_toolbox_decoders_register(GstPlugin* plugin)
{
    static gsize debug_once = 0;
    /* The category has to exist before the warning below and before the elements log to it. */
    if (g_once_init_enter(&debug_once)) {
        GST_DEBUG_CATEGORY_INIT(video_toolbox_decoder_debug, "videotoolboxdec", 0, "Video Toolbox Decoders");
        g_once_init_leave(&debug_once, 1);
    }

    /* The trailing dot ends the number: "10.6." matches 10.6.8 but not 10.60.1. */
    static const char* const too_old[] = {"10.6.", "10.7.", NULL};
    if (osx_system_version_has_prefix(OSX_SYSTEM_VERSION_PLIST, too_old)) {
        GST_WARNING("System version too old, VideoToolbox API not supported");
        /* TRUE lets the plugin load, although without these elements. */
        return TRUE;
    }

    /* The table ends with an entry of kind VN_CODEC_KIND_END. Rows without a codec type have no
       decoder here and are skipped. */
    for (const CodecEntry* entry = vn_get_all_codec_entries(); entry->kind != VN_CODEC_KIND_END; ++entry) {
        if (entry->vt_codec_type == 0)
            continue;
        gchar* name = g_strdup_printf("vtdec_%s", entry->short_name);
        /* A name that is already in use is passed over, and the loop goes on with the next row. */
        if (!platform_element_name_taken(GST_CAT_DEFAULT, name)) {
            /* The entry travels as class data to video_toolbox_decoder_class_init, which stores
               the pointer, so the table must outlive the registered types. This is how a single
               implementation serves many codecs. */
            const GTypeInfo info = {
                sizeof(VideoToolboxDecoderClass), NULL, NULL, video_toolbox_decoder_class_init, NULL, entry,
                sizeof(VideoToolboxDecoder),      0,    video_toolbox_decoder_init,          NULL,
            };
            platform_element_register(plugin, GST_CAT_DEFAULT, name, REORDERING_TYPE_VIDEO_DECODER, &info,
                                      vn_codec_entry_requires_hw_acceleration(entry) ? RANK_HARDWARE_ONLY
                                                                                      : RANK_SOFTWARE);
        }
        g_free(name);
    }
    return TRUE;
}
