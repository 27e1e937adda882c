/* CompressionSession over libavcodec's libx264 and h264_vaapi encoders. The encoder counts
 * frames in units of the frame rate (the input's sequence number is its time stamp), so rate
 * control and the stream's timing information see a steady rate; the frames' own times are kept
 * beside and put back on the samples. */
#include "CompressionSession.h"

#include "LibavSupport.h"
#include "Server/Transcoding/Plugins/Other/AvcCodecData.h"
#include "VaapiDevice.h"

#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>

#include <string.h>

/* Used when no expected frame rate is set. The encoder needs some rate, as its clock is derived
   from it. */
#define DEFAULT_FRAME_RATE 30
/* "No limit" still needs a key frame now and then for a stream that is joined late. */
#define UNLIMITED_KEY_FRAME_INTERVAL 250
/* Upper limit of consecutive B-frames, applied only when both frame reordering and temporal
   compression are allowed. */
#define REORDERING_B_FRAMES 3
/* Surfaces allocated in advance for hardware input. One is taken per frame and returns to the pool
   when its last reference is gone. */
#define HARDWARE_POOL_SIZE 20
/* Used both for the prefixes in the samples and for the length field in the avcC header. The two
   must agree, or a decoder would split the samples at the wrong places. */
#define NAL_LENGTH_SIZE 4

/* H.264 NAL unit types, as found in the low five bits of a unit's first byte. */
enum
{
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9
};

/* What the caller said about a frame, kept while the encoder works on it. The encoder sees only
   the sequence number, and the packet brings that number back to find this record. */
typedef struct
{
    gint64 sequence;
    guint32 frame_ref;
    GstClockTime pts;
    GstClockTime duration;
} PendingFrame;

/* Holds three groups of state: what creation fixed, the properties, and the encoder that is open
   at the moment. The properties are read when the encoder opens, so they must be set before the
   first frame; only the bit rate of a software session may change later. */
struct _CompressionSession
{
    gint width;
    gint height;
    gboolean hardware;
    CompressionOutputFunc output;
    gpointer refcon;

    gboolean temporal_compression;
    gboolean frame_reordering;
    gboolean real_time;
    /* Counted in frames; 0 means that no limit is set. */
    gint32 max_key_frame_interval;
    /* Counted in seconds and turned into frames with the frame rate; 0 means that no limit is set. */
    gint32 max_key_frame_interval_duration;
    gint32 average_bit_rate;
    gint32 entropy_mode;
    /* The aspect ratio reaches the encoder only if both parts are above zero. */
    gint32 aspect_horizontal;
    gint32 aspect_vertical;
    double expected_frame_rate;

    AVCodecContext* context; /* NULL until prepared */
    gboolean drained;        /* completed: the next frame reopens the encoder */
    /* Pool of GPU surfaces; used by hardware sessions only and renewed with the encoder. */
    AVBufferRef* hardware_frames;
    /* One frame object reused for all input; its references are dropped after each send. */
    AVFrame* input;
    /* Target of the scaler. Its buffer is allocated on first need and stays unused while images
       can be passed through directly. */
    AVFrame* scaled;
    AVPacket* packet;
    struct SwsContext* scaler;
    PlatformFormat* format; /* with the "avcC" atom of the open encoder */
    /* Never reset, not even when the encoder is reopened, so a sequence number is unique within
       the session. */
    gint64 next_sequence;
    GQueue pending;          /* PendingFrame*, in input order */
    GArray* input_times;     /* GstClockTime of frames not yet out, in input order */
};

const char* compression_property_name(CompressionProperty property)
{
    switch (property) {
    case COMPRESSION_PROPERTY_ALLOW_TEMPORAL_COMPRESSION:
        return "AllowTemporalCompression";
    case COMPRESSION_PROPERTY_ALLOW_FRAME_REORDERING:
        return "AllowFrameReordering";
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL:
        return "MaxKeyFrameInterval";
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION:
        return "MaxKeyFrameIntervalDuration";
    case COMPRESSION_PROPERTY_AVERAGE_BIT_RATE:
        return "AverageBitRate";
    case COMPRESSION_PROPERTY_H264_ENTROPY_MODE:
        return "H264EntropyMode";
    case COMPRESSION_PROPERTY_REAL_TIME:
        return "RealTime";
    case COMPRESSION_PROPERTY_PIXEL_ASPECT_RATIO:
        return "PixelAspectRatio";
    case COMPRESSION_PROPERTY_EXPECTED_FRAME_RATE:
        return "ExpectedFrameRate";
    case COMPRESSION_PROPERTY_USING_HARDWARE:
        return "UsingHardwareAcceleratedVideoEncoder";
    }
    /* Reached only for a value outside the enumeration, since the switch names the known
       properties without a default. */
    return "unknown";
}

/* --- Annex B to AVC */

typedef void (*NalFunc)(const guint8* nal, gsize size, gpointer user_data);

/* Calls `func` for each NAL unit of an Annex B stream, trailing zero bytes left off. */
static void for_each_nal(const guint8* data, gsize size, NalFunc func, gpointer user_data)
{
    /* Position of the first byte after the latest start code. It means something only once in_nal
       is set; bytes before the first start code are skipped. */
    gsize start = 0;
    gboolean in_nal = FALSE;
    gsize pos = 0;
    /* Written as an addition because size is unsigned: size - 3 would wrap around for inputs
       shorter than three bytes. */
    while (pos + 3 <= size) {
        /* Only the three-byte code is searched for. A four-byte code matches at its second zero,
           and its first zero then counts as a trailing zero of the unit before. In 00 00 01 67 42
           00 00 00 01 68 the second match is at offset 6, the end moves back from 6 to 5, and the
           unit passed on is 67 42. */
        if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
            if (in_nal) {
                gsize end = pos;
                while (end > start && data[end - 1] == 0)
                    --end;
                if (end > start)
                    func(data + start, end - start, user_data);
            }
            pos += 3;
            start = pos;
            in_nal = TRUE;
        } else {
            ++pos;
        }
    }
    /* The last unit has no start code after it, so it ends with the data. */
    if (in_nal && start < size)
        func(data + start, size - start, user_data);
}

/* Turns one Annex B unit into its AVC form, a length followed by the unit, and appends it to the
   byte array passed as user data. */
static void append_length_prefixed(const guint8* nal, gsize size, gpointer user_data)
{
    const guint type = nal[0] & 0x1F;
    /* Parameter sets travel in the avcC; delimiters are the receiver side's business. */
    if (type == NAL_SPS || type == NAL_PPS || type == NAL_AUD)
        return;
    guint8 length[NAL_LENGTH_SIZE];
    avc_write_length(length, (guint32)size, NAL_LENGTH_SIZE);
    g_byte_array_append(user_data, length, NAL_LENGTH_SIZE);
    g_byte_array_append(user_data, nal, (guint)size);
}

typedef struct
{
    GPtrArray* sps; /* GBytes* */
    GPtrArray* pps;
} ParameterSets;

/* Copies the unit, since the header it comes from belongs to the encoder context. An SPS shorter
   than four bytes is ignored because avcc_of_header reads its bytes 1 to 3. */
static void collect_parameter_set(const guint8* nal, gsize size, gpointer user_data)
{
    ParameterSets* sets = user_data;
    const guint type = nal[0] & 0x1F;
    if (type == NAL_SPS && size >= 4)
        g_ptr_array_add(sets->sps, g_bytes_new(nal, size));
    else if (type == NAL_PPS)
        g_ptr_array_add(sets->pps, g_bytes_new(nal, size));
}

/* Writes each set with a two-byte length, high byte first, as avcC demands: a set of 300 bytes
   starts with 01 2C. This width is independent of NAL_LENGTH_SIZE, which applies to the samples. */
static void append_parameter_sets(GByteArray* out, GPtrArray* sets)
{
    for (guint i = 0; i < sets->len; ++i) {
        gsize size = 0;
        const guint8* nal = g_bytes_get_data(g_ptr_array_index(sets, i), &size);
        const guint8 length[2] = {(guint8)(size >> 8), (guint8)size};
        g_byte_array_append(out, length, 2);
        g_byte_array_append(out, nal, (guint)size);
    }
}

/* The avcC of the encoder's global header (Annex B parameter sets, or an avcC already), or NULL
 * without an SPS. */
static GBytes* avcc_of_header(const guint8* header, gsize size)
{
    /* An avcC begins with its version byte 1, while Annex B data begins with a zero byte, so the
       first byte tells the two apart. */
    if (size > 0 && header[0] == 1)
        return g_bytes_new(header, size);

    ParameterSets sets = {g_ptr_array_new_with_free_func((GDestroyNotify)g_bytes_unref),
                          g_ptr_array_new_with_free_func((GDestroyNotify)g_bytes_unref)};
    for_each_nal(header, size, collect_parameter_set, &sets);
    GBytes* avcc = NULL;
    if (sets.sps->len > 0) {
        const guint8* sps = g_bytes_get_data(g_ptr_array_index(sets.sps, 0), NULL);
        GByteArray* out = g_byte_array_new();
        /* The version, then profile, compatibility and level copied from the first SPS, then the
           prefix length minus one, then the SPS count. The upper bits of the last two bytes are
           reserved and set to one, so four-byte prefixes and one SPS give FF E1. */
        const guint8 head[] = {1, sps[1], sps[2], sps[3], 0xFC | (NAL_LENGTH_SIZE - 1), 0xE0 | (guint8)sets.sps->len};
        g_byte_array_append(out, head, sizeof(head));
        append_parameter_sets(out, sets.sps);
        const guint8 pps_count = (guint8)sets.pps->len;
        g_byte_array_append(out, &pps_count, 1);
        append_parameter_sets(out, sets.pps);
        /* Hands the array's memory to the GBytes, so there is nothing left to free for it. */
        avcc = g_byte_array_free_to_bytes(out);
    }
    g_ptr_array_unref(sets.sps);
    g_ptr_array_unref(sets.pps);
    return avcc;
}

/* --- Opening the encoder */

static AVRational frame_rate_of(const CompressionSession* session)
{
    /* The limit bounds numerator and denominator and is large enough to keep fractional rates such
       as 30000/1001 exact. */
    if (session->expected_frame_rate > 0.0)
        return av_d2q(session->expected_frame_rate, 1001000);
    return (AVRational){DEFAULT_FRAME_RATE, 1};
}

/* The smaller of the two limits that are set. */
static int key_frame_interval(const CompressionSession* session, AVRational rate)
{
    /* An interval of one makes every frame a key frame, which is what forbidding temporal
       compression means. */
    if (!session->temporal_compression)
        return 1;
    int limit = session->max_key_frame_interval > 0 ? session->max_key_frame_interval : 0;
    if (session->max_key_frame_interval_duration > 0) {
        /* At 30 frames per second a limit of 2 seconds gives 60 frames, so a frame limit of 48
           wins over it and one of 90 loses. At least one frame is kept, because a result of 0
           would read as "no limit". */
        const int frames = MAX(1, (int)(session->max_key_frame_interval_duration * av_q2d(rate)));
        if (limit == 0 || frames < limit)
            limit = frames;
    }
    return limit > 0 ? limit : UNLIMITED_KEY_FRAME_INTERVAL;
}

/* Brings the session back to the unprepared state. Properties, waiting frames and the sequence
   counter are left alone, so a following open_encoder continues with the same settings. */
static void close_encoder(CompressionSession* session)
{
    avcodec_free_context(&session->context);
    av_buffer_unref(&session->hardware_frames);
    platform_format_unref(session->format);
    session->format = NULL;
    session->drained = FALSE;
}

static gboolean make_hardware_frames(CompressionSession* session)
{
    AVBufferRef* device = vaapi_device_get();
    if (!device)
        return FALSE;
    session->hardware_frames = av_hwframe_ctx_alloc(device);
    /* The frames context holds its own reference to the device, so this one can go at once. */
    av_buffer_unref(&device);
    if (!session->hardware_frames)
        return FALSE;
    AVHWFramesContext* frames = (AVHWFramesContext*)session->hardware_frames->data;
    frames->format = AV_PIX_FMT_VAAPI;
    /* Layout of the system memory that is uploaded into the surfaces. It has to agree with the
       format input_frame chooses for the scaled frame in hardware sessions. */
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = session->width;
    frames->height = session->height;
    frames->initial_pool_size = HARDWARE_POOL_SIZE;
    if (av_hwframe_ctx_init(session->hardware_frames) < 0) {
        av_buffer_unref(&session->hardware_frames);
        return FALSE;
    }
    return TRUE;
}

/* Creates and opens the encoder from the current properties, then derives the sample format from
   its header. On success both context and format are set. The failures after the context exists go
   through close_encoder, so no half-open encoder remains. */
static PlatformStatus open_encoder(CompressionSession* session)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(session->hardware ? "h264_vaapi" : "libx264");
    if (!codec)
        return PLATFORM_ERROR_UNSUPPORTED_CODEC;
    if (session->hardware && !make_hardware_frames(session))
        return PLATFORM_ERROR_NO_HARDWARE;

    AVCodecContext* context = avcodec_alloc_context3(codec);
    /* Stored before anything can fail, so that close_encoder finds and frees it. */
    session->context = context;
    const AVRational rate = frame_rate_of(session);
    context->width = session->width;
    context->height = session->height;
    context->framerate = rate;
    /* One tick is one frame: at 30/1 the time base is 1/30, and sequence number 60 lies two
       seconds into the stream. This is why the input's pts can simply be the sequence number. */
    context->time_base = av_inv_q(rate);
    if (session->aspect_horizontal > 0 && session->aspect_vertical > 0)
        context->sample_aspect_ratio = (AVRational){session->aspect_horizontal, session->aspect_vertical};
    context->bit_rate = session->average_bit_rate;
    context->max_b_frames = session->frame_reordering && session->temporal_compression ? REORDERING_B_FRAMES : 0;
    context->gop_size = key_frame_interval(session, rate);
    /* Makes the encoder put SPS and PPS into extradata, where they are read after opening. Without
       it there would be no header to build the avcC from. */
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* options = NULL;
    av_dict_set(&options, "coder", session->entropy_mode == COMPRESSION_ENTROPY_CABAC ? "cabac" : "cavlc", 0);
    if (session->hardware) {
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        /* The context gets its own reference; the session keeps the other one to take surfaces
           from. */
        context->hw_frames_ctx = av_buffer_ref(session->hardware_frames);
    } else {
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        /* Zero lets libavcodec choose the number of threads. */
        context->thread_count = 0;
        av_dict_set(&options, "preset", session->real_time ? "veryfast" : "medium", 0);
        /* Lookahead makes x264 hold frames back before it codes them, a delay that real-time use
           cannot afford. */
        if (session->real_time)
            av_dict_set(&options, "rc-lookahead", "0", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
    }
    /* Consumes the options it knows and leaves the others in the dictionary, which therefore has
       to be freed either way. */
    const int ret = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (ret < 0) {
        close_encoder(session);
        return PLATFORM_ERROR_CODEC_OPEN;
    }

    GBytes* avcc = avcc_of_header(context->extradata, context->extradata_size > 0 ? context->extradata_size : 0);
    if (!avcc) {
        close_encoder(session);
        return PLATFORM_ERROR_CODEC_OPEN;
    }
    session->format = platform_format_new(PLATFORM_CODEC_AVC1, session->width, session->height);
    platform_format_set_atom(session->format, "avcC", avcc);
    g_bytes_unref(avcc);
    return PLATFORM_OK;
}

/* --- Output */

static void answer(CompressionSession* session, PlatformStatus status, PlatformSample* sample, guint32 frame_ref)
{
    /* Runs the caller's callback synchronously, inside the encode or complete call. A missing
       sample is reported as a dropped frame, whatever the status is. */
    session->output(session->refcon, status, sample ? 0u : PLATFORM_INFO_FRAME_DROPPED, sample, frame_ref);
}

/* Removes the record from the queue and passes it to the caller, who frees it. The queue is
   searched because packets arrive in decoding order: with B-frames, the packet for frame 3 can
   come before those for 1 and 2, and its record then sits in the middle. */
static PendingFrame* take_pending(CompressionSession* session, gint64 sequence)
{
    for (GList* link = session->pending.head; link; link = link->next) {
        PendingFrame* entry = link->data;
        if (entry->sequence == sequence) {
            g_queue_delete_link(&session->pending, link);
            return entry;
        }
    }
    return NULL;
}

/* Takes the oldest input time that is still unused. Packets thus get their decoding times in the
   order in which frames went in, independent of which frame a packet holds. */
static GstClockTime take_input_time(CompressionSession* session)
{
    if (session->input_times->len == 0)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime time = g_array_index(session->input_times, GstClockTime, 0);
    g_array_remove_index(session->input_times, 0);
    return time;
}

static void deliver(CompressionSession* session, const AVPacket* packet)
{
    PendingFrame* entry = take_pending(session, packet->pts);
    /* Taken before the check for a missing record, so each packet uses up exactly one input time
       and the following packets stay in step. */
    const GstClockTime dts = take_input_time(session);
    if (!entry)
        return;

    /* The size is only a first guess that saves reallocations; the array grows when the four-byte
       prefixes need more room than the start codes did. */
    GByteArray* units = g_byte_array_sized_new((guint)packet->size + 16);
    for_each_nal(packet->data, (gsize)packet->size, append_length_prefixed, units);
    GBytes* data = g_byte_array_free_to_bytes(units);
    PlatformSample* sample = platform_sample_new(data, session->format);
    g_bytes_unref(data);
    /* The packet's own times are frame counts, so the caller's clock times are put back here. */
    sample->pts = entry->pts;
    sample->dts = dts;
    sample->duration = entry->duration;
    sample->depends_on_others = (packet->flags & AV_PKT_FLAG_KEY) ? PLATFORM_DEPENDS_NO : PLATFORM_DEPENDS_YES;
    answer(session, PLATFORM_OK, sample, entry->frame_ref);
    /* The session lets go of its reference right after the callback. A receiver that wants to keep
       the sample longer must hold a reference of its own. */
    platform_sample_unref(sample);
    g_free(entry);
}

/* Delivers packets until the encoder has none left. EAGAIN (more input needed) and EOF (fully
   drained) are both the normal end; one input frame may lead to no packet or to several. */
static PlatformStatus receive_ready_packets(CompressionSession* session)
{
    for (;;) {
        const int ret = avcodec_receive_packet(session->context, session->packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return PLATFORM_OK;
        if (ret < 0)
            return PLATFORM_ERROR_ENCODE;
        deliver(session, session->packet);
        av_packet_unref(session->packet);
    }
}

/* --- Input */

static void release_image(void* opaque, uint8_t* data)
{
    (void)data;
    /* Runs when the last reference to the wrapped buffer goes and releases the image reference
       taken when the buffer was made. */
    platform_image_unref(opaque);
}

/* The image as the encoder's input frame: its own planes when it has the session's size and the
 * encoder takes system memory, a scaled (and for hardware, uploaded) copy otherwise. */
static AVFrame* input_frame(CompressionSession* session, PlatformImage* image)
{
    AVFrame* input = session->input;
    /* Drops whatever an earlier call left in the shared frame before it is filled again. */
    av_frame_unref(input);
    if (!session->hardware && image->width == session->width && image->height == session->height) {
        input->format = AV_PIX_FMT_YUV420P;
        input->width = image->width;
        input->height = image->height;
        for (guint i = 0; i < image->n_planes; ++i) {
            input->data[i] = image->planes[i];
            input->linesize[i] = (int)image->plane_stride[i];
        }
        /* The buffer describes the first plane only, but its reference keeps the whole image alive
           and with it the other planes. The read-only flag keeps libavcodec from writing into the
           caller's pixels; it has to copy first. */
        input->buf[0] = av_buffer_create(image->planes[0], image->plane_stride[0] * image->plane_height[0],
                                         release_image, platform_image_ref(image), AV_BUFFER_FLAG_READONLY);
        return input->buf[0] ? input : NULL;
    }

    AVFrame* scaled = session->scaled;
    /* Allocated once per session: the target size and the choice between hardware and software do
       not change after creation. */
    if (!scaled->buf[0]) {
        scaled->format = session->hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        scaled->width = session->width;
        scaled->height = session->height;
        if (av_frame_get_buffer(scaled, 0) < 0)
            return NULL;
    }
    /* The encoder may still hold references to the buffer from an earlier frame, for instance
       while reordering. In that case this replaces the buffer, so the new picture does not
       overwrite one still waiting to be coded. */
    if (av_frame_make_writable(scaled) < 0)
        return NULL;
    /* Returns the same scaler as long as sizes and formats are unchanged and makes a new one when
       the image size differs from the last. */
    session->scaler = sws_getCachedContext(session->scaler, image->width, image->height, AV_PIX_FMT_YUV420P,
                                           session->width, session->height, scaled->format, SWS_BICUBIC, NULL,
                                           NULL, NULL);
    if (!session->scaler)
        return NULL;
    const int strides[4] = {(int)image->plane_stride[0], (int)image->plane_stride[1], (int)image->plane_stride[2], 0};
    const uint8_t* planes[4] = {image->planes[0], image->planes[1], image->planes[2], NULL};
    sws_scale(session->scaler, planes, strides, 0, image->height, scaled->data, scaled->linesize);

    /* Shares the scaled buffer by reference instead of copying it, which is the reason for the
       writability check above. */
    if (!session->hardware)
        return av_frame_ref(input, scaled) == 0 ? input : NULL;
    /* Takes a surface from the pool and uploads the scaled NV12 picture into it. */
    if (av_hwframe_get_buffer(session->hardware_frames, input, 0) < 0 ||
        av_hwframe_transfer_data(input, scaled, 0) < 0)
        return NULL;
    return input;
}

/* --- Session */

PlatformStatus compression_session_create(gint width, gint height, guint32 codec_type, CompressionHardware hardware,
                                          CompressionOutputFunc output, gpointer refcon,
                                          CompressionSession** session)
{
    *session = NULL;
    /* Odd sizes are refused because 4:2:0 chroma has one sample for two pixels in each direction. */
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || !output)
        return PLATFORM_ERROR_PARAMETER;
    if (codec_type != PLATFORM_CODEC_AVC1)
        return PLATFORM_ERROR_UNSUPPORTED_CODEC;
    libav_support_init();

    CompressionSession* made = g_new0(CompressionSession, 1);
    made->width = width;
    made->height = height;
    made->output = output;
    made->refcon = refcon;
    made->temporal_compression = TRUE;
    made->frame_reordering = TRUE;
    made->real_time = FALSE;
    made->entropy_mode = COMPRESSION_ENTROPY_CABAC;
    made->input = av_frame_alloc();
    made->scaled = av_frame_alloc();
    made->packet = av_packet_alloc();
    made->input_times = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
    g_queue_init(&made->pending);

    /* Hardware counts only once an encoder of this size has opened on it. */
    if (hardware != COMPRESSION_HARDWARE_NONE && vaapi_device_encodes_h264()) {
        /* Set before the trial because open_encoder chooses the codec by this flag; the trial's
           result then replaces it. The trial encoder is closed again, so properties can still be
           set afterwards. */
        made->hardware = TRUE;
        made->hardware = open_encoder(made) == PLATFORM_OK;
        close_encoder(made);
    }
    /* Only COMPRESSION_HARDWARE_REQUIRE fails without hardware. Otherwise the session goes on with
       libx264, and the caller can read the outcome from the using-hardware property. */
    if (hardware == COMPRESSION_HARDWARE_REQUIRE && !made->hardware) {
        compression_session_free(made);
        return PLATFORM_ERROR_NO_HARDWARE;
    }
    *session = made;
    return PLATFORM_OK;
}

/* Checks the type and range before any field of the value is used, so the setter can read the
   matching member without further tests. Zero is accepted for limits, bit rate and frame rate. */
static gboolean value_fits(CompressionProperty property, const PlatformValue* value)
{
    switch (property) {
    case COMPRESSION_PROPERTY_ALLOW_TEMPORAL_COMPRESSION:
    case COMPRESSION_PROPERTY_ALLOW_FRAME_REORDERING:
    case COMPRESSION_PROPERTY_REAL_TIME:
        return value->type == PLATFORM_VALUE_BOOLEAN;
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL:
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION:
    case COMPRESSION_PROPERTY_AVERAGE_BIT_RATE:
        return value->type == PLATFORM_VALUE_INT && value->int_value >= 0;
    case COMPRESSION_PROPERTY_H264_ENTROPY_MODE:
        return value->type == PLATFORM_VALUE_INT &&
               (value->int_value == COMPRESSION_ENTROPY_CAVLC || value->int_value == COMPRESSION_ENTROPY_CABAC);
    case COMPRESSION_PROPERTY_PIXEL_ASPECT_RATIO:
        return value->type == PLATFORM_VALUE_RATIO;
    case COMPRESSION_PROPERTY_EXPECTED_FRAME_RATE:
        return value->type == PLATFORM_VALUE_DOUBLE && value->double_value >= 0.0;
    case COMPRESSION_PROPERTY_USING_HARDWARE:
        return FALSE;
    }
    return FALSE;
}

PlatformStatus compression_session_set_property(CompressionSession* session, CompressionProperty property,
                                                const PlatformValue* value)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    /* Read-only, and reported as such before the value is looked at. */
    if (property == COMPRESSION_PROPERTY_USING_HARDWARE)
        return PLATFORM_ERROR_PROPERTY_NOT_SUPPORTED;
    if (!value || !value_fits(property, value))
        return PLATFORM_ERROR_PARAMETER;
    /* An open encoder changes only its rate, and only libx264 does that on the fly. */
    if (session->context && (property != COMPRESSION_PROPERTY_AVERAGE_BIT_RATE || session->hardware))
        return PLATFORM_ERROR_PROPERTY_NOT_SUPPORTED;

    switch (property) {
    case COMPRESSION_PROPERTY_ALLOW_TEMPORAL_COMPRESSION:
        session->temporal_compression = value->boolean_value;
        break;
    case COMPRESSION_PROPERTY_ALLOW_FRAME_REORDERING:
        session->frame_reordering = value->boolean_value;
        break;
    case COMPRESSION_PROPERTY_REAL_TIME:
        session->real_time = value->boolean_value;
        break;
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL:
        session->max_key_frame_interval = value->int_value;
        break;
    case COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION:
        session->max_key_frame_interval_duration = value->int_value;
        break;
    case COMPRESSION_PROPERTY_AVERAGE_BIT_RATE:
        /* Stored in the session as well as in the open context, so an encoder that is reopened
           after draining keeps the new rate. */
        session->average_bit_rate = value->int_value;
        if (session->context)
            session->context->bit_rate = value->int_value;
        break;
    case COMPRESSION_PROPERTY_H264_ENTROPY_MODE:
        session->entropy_mode = value->int_value;
        break;
    case COMPRESSION_PROPERTY_PIXEL_ASPECT_RATIO:
        session->aspect_horizontal = value->horizontal;
        session->aspect_vertical = value->vertical;
        break;
    case COMPRESSION_PROPERTY_EXPECTED_FRAME_RATE:
        session->expected_frame_rate = value->double_value;
        break;
    case COMPRESSION_PROPERTY_USING_HARDWARE:
        break;
    }
    return PLATFORM_OK;
}

PlatformStatus compression_session_copy_property(CompressionSession* session, CompressionProperty property,
                                                 PlatformValue* value)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    /* Only these two properties can be read back. The hardware answer comes from the trial at
       creation and is valid before the first frame. */
    switch (property) {
    case COMPRESSION_PROPERTY_USING_HARDWARE:
        *value = platform_value_boolean(session->hardware);
        return PLATFORM_OK;
    case COMPRESSION_PROPERTY_AVERAGE_BIT_RATE:
        *value = platform_value_int(session->average_bit_rate);
        return PLATFORM_OK;
    default:
        return PLATFORM_ERROR_PROPERTY_NOT_SUPPORTED;
    }
}

/* Opens the encoder if none is open and does nothing if one is ready, so calling it before each
   frame costs little. Calling it early moves the cost of opening away from the first frame. */
PlatformStatus compression_session_prepare_to_encode_frames(CompressionSession* session)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    /* A drained libavcodec encoder takes no more frames, so it is closed here and a new one opened
       with the current properties. */
    if (session->context && session->drained)
        close_encoder(session);
    return session->context ? PLATFORM_OK : open_encoder(session);
}

/* Prepares the encoder, wraps or converts the image, records the caller's data under a sequence
   number, sends the frame and delivers whatever packets are ready. The callback may thus run for
   earlier frames during this call, and for this frame only in a later one. */
PlatformStatus compression_session_encode_frame(CompressionSession* session, PlatformImage* image,
                                                GstClockTime pts, GstClockTime duration, gboolean force_key_frame,
                                                guint32 frame_ref)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    if (!image)
        return PLATFORM_ERROR_PARAMETER;
    PlatformStatus status = compression_session_prepare_to_encode_frames(session);
    if (status != PLATFORM_OK)
        return status;

    AVFrame* input = input_frame(session, image);
    if (!input) {
        av_frame_unref(session->input);
        return PLATFORM_ERROR_ALLOCATION;
    }
    input->pts = session->next_sequence++;
    /* Type NONE leaves the choice to the encoder. */
    input->pict_type = force_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    PendingFrame* entry = g_new(PendingFrame, 1);
    *entry = (PendingFrame){input->pts, frame_ref, pts, duration};
    /* Recorded before sending, so the record is in place when the packet for this very frame comes
       out below. */
    g_queue_push_tail(&session->pending, entry);
    g_array_append_val(session->input_times, pts);

    int ret;
    /* EAGAIN means that the encoder's output must be fetched before it takes more input, so
       packets are drained and the same frame is sent again. If draining fails, ret stays negative
       and the frame is handled as failed. */
    while ((ret = avcodec_send_frame(session->context, input)) == AVERROR(EAGAIN)) {
        if (receive_ready_packets(session) != PLATFORM_OK)
            break;
    }
    /* The encoder holds its own references by now, so the shared frame can be emptied for the next
       call. */
    av_frame_unref(input);
    /* A refused frame yields no packet, so its record and its input time, appended last, are taken
       back. The callback still answers for it, now with an error and no sample. */
    if (ret < 0) {
        g_queue_remove(&session->pending, entry);
        g_free(entry);
        g_array_remove_index(session->input_times, session->input_times->len - 1);
        answer(session, PLATFORM_ERROR_ENCODE, NULL, frame_ref);
        status = PLATFORM_ERROR_ENCODE;
    }
    const PlatformStatus received = receive_ready_packets(session);
    /* An error in sending this frame takes precedence over the result of fetching packets. */
    return status != PLATFORM_OK ? status : received;
}

/* Flushes the encoder and settles the frames still waiting. When it returns, the queue is empty
   and the session can take new frames, for which the encoder is reopened. Without an open encoder,
   or when called twice, it does nothing. */
PlatformStatus compression_session_complete_frames(CompressionSession* session)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    if (!session->context || session->drained)
        return PLATFORM_OK;
    /* A NULL frame tells libavcodec that the input has ended, which releases the frames it held
       back for reordering or lookahead. */
    avcodec_send_frame(session->context, NULL);
    const PlatformStatus status = receive_ready_packets(session);
    session->drained = TRUE;
    /* Frames for which no packet came are answered as dropped, so the caller can release what it
       keeps under their frame_ref. */
    while (!g_queue_is_empty(&session->pending)) {
        PendingFrame* entry = g_queue_pop_head(&session->pending);
        answer(session, PLATFORM_OK, NULL, entry->frame_ref);
        g_free(entry);
    }
    /* Times left over from such frames must not end up on the packets of the next encoder. */
    g_array_set_size(session->input_times, 0);
    return status;
}

/* Frees the waiting records without calling the output function. A caller that needs an answer for
   each frame calls compression_session_complete_frames first. */
void compression_session_free(CompressionSession* session)
{
    if (!session)
        return;
    close_encoder(session);
    av_frame_free(&session->input);
    av_frame_free(&session->scaled);
    av_packet_free(&session->packet);
    sws_freeContext(session->scaler);
    g_queue_clear_full(&session->pending, g_free);
    g_array_unref(session->input_times);
    g_free(session);
}
