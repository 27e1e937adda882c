/* DecompressionSession over libavcodec's send/receive interface. Frame numbers travel through
 * the decoder in `reordered_opaque`; waiting for frames is a drain followed by a buffer flush,
 * after which the decoder takes data again. */
#include "DecompressionSession.h"

#include "LibavSupport.h"
#include "Mpeg4Esds.h"
#include "VaapiDevice.h"

#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>

#include <string.h>

/* Frames the decoder may still answer after later ones: its reordering delay, one per frame
 * thread, and the largest H.264 reference buffer on top. A frame older than that never shows. */
#define PENDING_MARGIN 16

/* The converter to UYVY that a session's pictures share; pictures may outlive their session and
 * be read on another thread than the one decoding. */
typedef struct
{
    gint ref_count;
    GMutex lock; /* guards `scaler` */
    struct SwsContext* scaler;
} Converter;

/* What a picture is read out of: the decoded frame, in system memory. */
typedef struct
{
    AVFrame* frame;
    Converter* converter;
} PictureSource;

struct _DecompressionSession
{
    AVCodecContext* context;
    gboolean hardware;
    gint width;
    gint height;
    DecompressionOutputFunc output;
    gpointer refcon;
    AVPacket* packet;
    AVFrame* frame;
    Converter* converter;
    GQueue pending; /* frame numbers given to the decoder and not answered yet, oldest first */
    gboolean produced; /* a picture came since the session began or last waited */
};

static enum AVPixelFormat choose_format(AVCodecContext* context, const enum AVPixelFormat* formats)
{
    DecompressionSession* session = context->opaque;
    for (const enum AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        if (session->hardware && *format == AV_PIX_FMT_VAAPI)
            return *format;
    }
    for (const enum AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
        if (descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL))
            return *format;
    }
    return AV_PIX_FMT_NONE;
}

/* The codec data the decoder needs before the stream, or NULL. */
static GBytes* codec_data_of(PlatformFormat* format)
{
    switch (platform_format_get_codec_type(format)) {
    case PLATFORM_CODEC_AVC1: {
        GBytes* avcc = platform_format_get_atom(format, "avcC");
        return avcc ? g_bytes_ref(avcc) : NULL;
    }
    case PLATFORM_CODEC_MP4V: {
        GBytes* esds = platform_format_get_atom(format, "esds");
        if (!esds)
            return NULL;
        gsize size = 0;
        const guint8* body = g_bytes_get_data(esds, &size);
        return mpeg4_esds_decoder_specific_info(body, size);
    }
    default:
        return NULL;
    }
}

/* H.264 of a profile the VA-API device decodes; the profile is the avcC's second byte. */
static gboolean hardware_decodes(enum AVCodecID codec, GBytes* codec_data)
{
    gsize size = 0;
    const guint8* data = codec_data ? g_bytes_get_data(codec_data, &size) : NULL;
    return codec == AV_CODEC_ID_H264 && size > 1 && vaapi_device_decodes_h264(data[1]);
}

static void answer(DecompressionSession* session, PlatformStatus status, PlatformPicture* picture, guint32 frame_ref)
{
    session->output(session->refcon, status, picture ? 0u : PLATFORM_INFO_FRAME_DROPPED, picture, frame_ref);
}

static void forget_pending(DecompressionSession* session, guint32 frame_ref)
{
    g_queue_remove(&session->pending, GUINT_TO_POINTER(frame_ref));
}

static Converter* converter_new(void)
{
    Converter* converter = g_new0(Converter, 1);
    converter->ref_count = 1;
    g_mutex_init(&converter->lock);
    return converter;
}

static Converter* converter_ref(Converter* converter)
{
    g_atomic_int_inc(&converter->ref_count);
    return converter;
}

static void converter_unref(Converter* converter)
{
    if (!converter || !g_atomic_int_dec_and_test(&converter->ref_count))
        return;
    sws_freeContext(converter->scaler);
    g_mutex_clear(&converter->lock);
    g_free(converter);
}

static void picture_source_free(gpointer data)
{
    PictureSource* source = data;
    av_frame_free(&source->frame);
    converter_unref(source->converter);
    g_free(source);
}

/* Converts the frame straight into the reader's memory. */
static gboolean read_picture(gpointer data, guint8* destination, gsize stride, gint width, gint height)
{
    PictureSource* source = data;
    const AVFrame* frame = source->frame;
    Converter* converter = source->converter;
    /* From 8-bit 4:2:0 at the same size only the chroma rows double: the fast flag lets
     * libswscale do that with its direct converter, several times quicker than its generic
     * filter. Deeper sources keep the filter, which rounds them to 8 bits properly. */
    const gboolean direct = frame->width == width && frame->height == height && frame->format == AV_PIX_FMT_YUV420P;
    g_mutex_lock(&converter->lock);
    converter->scaler = sws_getCachedContext(converter->scaler, frame->width, frame->height, frame->format, width,
                                             height, AV_PIX_FMT_UYVY422, direct ? SWS_FAST_BILINEAR : SWS_BILINEAR,
                                             NULL, NULL, NULL);
    gboolean converted = FALSE;
    if (converter->scaler) {
        uint8_t* planes[4] = {destination, NULL, NULL, NULL};
        int strides[4] = {(int)stride, 0, 0, 0};
        converted = sws_scale(converter->scaler, (const uint8_t* const*)frame->data, frame->linesize, 0,
                              frame->height, planes, strides) == height;
    }
    g_mutex_unlock(&converter->lock);
    return converted;
}

/* The decoded frame as a picture of the session's size, or NULL. A hardware frame is brought
 * into system memory first; a software frame is only referenced. */
static PlatformPicture* picture_of(DecompressionSession* session, AVFrame* frame)
{
    AVFrame* kept = av_frame_alloc();
    const int ret = frame->format == AV_PIX_FMT_VAAPI ? av_hwframe_transfer_data(kept, frame, 0)
                                                      : av_frame_ref(kept, frame);
    if (ret < 0) {
        av_frame_free(&kept);
        return NULL;
    }
    PictureSource* source = g_new0(PictureSource, 1);
    source->frame = kept;
    source->converter = converter_ref(session->converter);
    PlatformPicture* picture =
        platform_picture_new(session->width, session->height, read_picture, source, picture_source_free);
    if (!picture) {
        picture_source_free(source);
        return NULL;
    }
    if (frame->interlaced_frame) {
        picture->field_count = 2;
        picture->field_detail = frame->top_field_first ? PLATFORM_FIELD_DETAIL_SPATIAL_FIRST_LINE_EARLY
                                                       : PLATFORM_FIELD_DETAIL_SPATIAL_FIRST_LINE_LATE;
    }
    return picture;
}

static void deliver(DecompressionSession* session, AVFrame* frame)
{
    const guint32 frame_ref = (guint32)frame->reordered_opaque;
    forget_pending(session, frame_ref);
    PlatformPicture* picture = picture_of(session, frame);
    if (picture)
        session->produced = TRUE;
    answer(session, picture ? PLATFORM_OK : PLATFORM_ERROR_DECODE, picture, frame_ref);
    platform_picture_unref(picture);
}

/* Delivers every frame the decoder has ready. */
static PlatformStatus receive_ready_frames(DecompressionSession* session)
{
    PlatformStatus status = PLATFORM_OK;
    for (;;) {
        const int ret = avcodec_receive_frame(session->context, session->frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return status;
        if (ret < 0) {
            /* A frame thread's failure: the next call goes on with the following frames. */
            status = PLATFORM_ERROR_DECODE;
            continue;
        }
        deliver(session, session->frame);
        av_frame_unref(session->frame);
    }
}

/* Answers, without picture, frames too old for the decoder to still show. */
static void expire_pending(DecompressionSession* session)
{
    const guint window = (guint)(session->context->has_b_frames + MAX(session->context->thread_count, 1) +
                                 PENDING_MARGIN);
    while (g_queue_get_length(&session->pending) > window) {
        const guint32 frame_ref = GPOINTER_TO_UINT(g_queue_pop_head(&session->pending));
        answer(session, PLATFORM_OK, NULL, frame_ref);
    }
}

static void answer_all_pending(DecompressionSession* session)
{
    while (!g_queue_is_empty(&session->pending)) {
        const guint32 frame_ref = GPOINTER_TO_UINT(g_queue_pop_head(&session->pending));
        answer(session, PLATFORM_OK, NULL, frame_ref);
    }
}

PlatformStatus decompression_session_create(PlatformFormat* format, gboolean require_hardware, gint width,
                                            gint height, DecompressionOutputFunc output, gpointer refcon,
                                            DecompressionSession** session)
{
    *session = NULL;
    if (!format || !output || width <= 0 || height <= 0)
        return PLATFORM_ERROR_PARAMETER;
    libav_support_init();

    const guint32 codec_type = platform_format_get_codec_type(format);
    const AVCodec* codec = avcodec_find_decoder(libav_codec_for_type(codec_type));
    if (!codec)
        return PLATFORM_ERROR_UNSUPPORTED_CODEC;

    GBytes* codec_data = codec_data_of(format);
    AVBufferRef* device = NULL;
    if (require_hardware) {
        device = hardware_decodes(codec->id, codec_data) ? vaapi_device_get() : NULL;
        if (!device) {
            if (codec_data)
                g_bytes_unref(codec_data);
            return PLATFORM_ERROR_NO_HARDWARE;
        }
    }

    DecompressionSession* made = g_new0(DecompressionSession, 1);
    made->hardware = device != NULL;
    made->width = width;
    made->height = height;
    made->output = output;
    made->refcon = refcon;
    g_queue_init(&made->pending);
    made->packet = av_packet_alloc();
    made->frame = av_frame_alloc();
    made->converter = converter_new();

    AVCodecContext* context = avcodec_alloc_context3(codec);
    made->context = context;
    context->opaque = made;
    /* Codec types are written first character highest; libavcodec's tags are the other way. */
    context->codec_tag = GUINT32_SWAP_LE_BE(codec_type);
    context->width = platform_format_get_width(format);
    context->height = platform_format_get_height(format);
    context->pkt_timebase = (AVRational){1, GST_SECOND};
    context->get_format = choose_format;
    if (device) {
        context->hw_device_ctx = device;
        context->thread_count = 1;
    } else {
        context->thread_count = 0;
        context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (codec_data) {
        gsize size = 0;
        const guint8* data = g_bytes_get_data(codec_data, &size);
        context->extradata = av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(context->extradata, data, size);
        context->extradata_size = (int)size;
        g_bytes_unref(codec_data);
    }

    if (avcodec_open2(context, codec, NULL) < 0) {
        decompression_session_free(made);
        return PLATFORM_ERROR_CODEC_OPEN;
    }
    *session = made;
    return PLATFORM_OK;
}

PlatformStatus decompression_session_decode_frame(DecompressionSession* session, PlatformSample* sample,
                                                  guint decode_flags, guint32 frame_ref)
{
    (void)decode_flags;
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    if (!sample)
        return PLATFORM_ERROR_PARAMETER;

    gsize size = 0;
    const guint8* data = g_bytes_get_data(sample->data, &size);
    AVPacket* packet = session->packet;
    if (av_new_packet(packet, (int)size) < 0)
        return PLATFORM_ERROR_ALLOCATION;
    if (size > 0)
        memcpy(packet->data, data, size);
    packet->pts = GST_CLOCK_TIME_IS_VALID(sample->pts) ? (int64_t)sample->pts : AV_NOPTS_VALUE;
    packet->dts = GST_CLOCK_TIME_IS_VALID(sample->dts) ? (int64_t)sample->dts : AV_NOPTS_VALUE;
    packet->duration = GST_CLOCK_TIME_IS_VALID(sample->duration) ? (int64_t)sample->duration : 0;
    session->context->reordered_opaque = frame_ref;
    g_queue_push_tail(&session->pending, GUINT_TO_POINTER(frame_ref));

    int ret;
    PlatformStatus status = PLATFORM_OK;
    while ((ret = avcodec_send_packet(session->context, packet)) == AVERROR(EAGAIN)) {
        /* The decoder hands pictures out before it takes more data. */
        if (receive_ready_frames(session) != PLATFORM_OK)
            status = PLATFORM_ERROR_DECODE;
    }
    av_packet_unref(packet);
    if (ret < 0) {
        status = session->produced ? PLATFORM_ERROR_DECODE : PLATFORM_DECODE_DATA_SKIPPED;
        forget_pending(session, frame_ref);
        answer(session, status, NULL, frame_ref);
    }
    if (receive_ready_frames(session) != PLATFORM_OK && status == PLATFORM_OK)
        status = PLATFORM_ERROR_DECODE;
    expire_pending(session);
    return status;
}

PlatformStatus decompression_session_wait_for_asynchronous_frames(DecompressionSession* session)
{
    if (!session)
        return PLATFORM_ERROR_INVALID_SESSION;
    avcodec_send_packet(session->context, NULL);
    const PlatformStatus status = receive_ready_frames(session);
    avcodec_flush_buffers(session->context);
    answer_all_pending(session);
    session->produced = FALSE;
    return status;
}

void decompression_session_get_extended_pixels(DecompressionSession* session, gsize* left, gsize* top,
                                               gsize* right, gsize* bottom)
{
    (void)session;
    *left = 0;
    *top = 0;
    *right = 0;
    *bottom = 0;
}

gboolean decompression_session_is_hardware(DecompressionSession* session)
{
    return session && session->hardware;
}

void decompression_session_free(DecompressionSession* session)
{
    if (!session)
        return;
    avcodec_free_context(&session->context);
    av_packet_free(&session->packet);
    av_frame_free(&session->frame);
    converter_unref(session->converter);
    g_queue_clear(&session->pending);
    g_free(session);
}
