/* ReorderingVideoDecoder: an abstract video decoder between GstVideoDecoder and decoders that
 * emit pictures in an order and at times of their own. It hands each frame to the subclass only
 * once `queue size` later frames have arrived, and pushes decoded frames strictly in ascending
 * presentation time. Everything runs on the streaming thread under the base class's stream lock;
 * subclasses report their frames on that thread too. */
#pragma once

#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>

G_BEGIN_DECLS

#define REORDERING_TYPE_VIDEO_DECODER (reordering_video_decoder_get_type())
#define REORDERING_VIDEO_DECODER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), REORDERING_TYPE_VIDEO_DECODER, ReorderingVideoDecoder))
#define REORDERING_VIDEO_DECODER_CLASS(klass) \
    (G_TYPE_CHECK_CLASS_CAST((klass), REORDERING_TYPE_VIDEO_DECODER, ReorderingVideoDecoderClass))
#define REORDERING_VIDEO_DECODER_GET_CLASS(obj) \
    (G_TYPE_INSTANCE_GET_CLASS((obj), REORDERING_TYPE_VIDEO_DECODER, ReorderingVideoDecoderClass))
#define REORDERING_IS_VIDEO_DECODER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), REORDERING_TYPE_VIDEO_DECODER))

typedef struct _ReorderingVideoDecoder ReorderingVideoDecoder;
typedef struct _ReorderingVideoDecoderClass ReorderingVideoDecoderClass;

struct _ReorderingVideoDecoder
{
    GstVideoDecoder parent;

    GQueue* queue; /* GstVideoCodecFrame*, one reference each, in arrival (decode) order */
    GList* next;   /* link of the oldest frame not yet handed to the subclass, or NULL */
    GSList* held;  /* decoded frames waiting to be pushed, earliest first; one reference each */
    gint queue_size;
    gboolean flushing; /* inside the subclass's flush */
};

struct _ReorderingVideoDecoderClass
{
    GstVideoDecoderClass parent_class;

    /* Optional: the subclass's own flush. */
    gboolean (*flush)(ReorderingVideoDecoder* decoder);
    /* Optional: the subclass's own end-of-stream drain. */
    GstFlowReturn (*finish)(ReorderingVideoDecoder* decoder);
    /* Mandatory: decode one frame; takes the reference passed. */
    GstFlowReturn (*handle_frame)(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame);
};

GType reordering_video_decoder_get_type(void);

/* The look-ahead in frames; takes effect at the next arriving frame. */
void reordering_video_decoder_set_queue_size(ReorderingVideoDecoder* decoder, gint size);

/* A decoded frame (with or without output buffer); takes the reference passed. */
GstFlowReturn reordering_video_decoder_finish_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame);

/* A frame that yields no picture; takes the reference passed. */
GstFlowReturn reordering_video_decoder_drop_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame);

G_END_DECLS
