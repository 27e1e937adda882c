/* ReorderingVideoDecoder: holds frames back until enough later frames have arrived, then hands
 * them to the subclass; decoded frames wait in `held` until no earlier received frame remains
 * undecoded, so that pictures leave in ascending presentation time. */
#include "ReorderingVideoDecoder.h"

GST_DEBUG_CATEGORY_STATIC(reordering_video_decoder_debug);
#define GST_CAT_DEFAULT reordering_video_decoder_debug

/* Look-ahead an element starts with; a subclass replaces it through
   reordering_video_decoder_set_queue_size. */
#define DEFAULT_QUEUE_SIZE 10
/* Frames beyond this stop holding back later ones: a run of times that never lets a held frame
 * go must not grow without bound. */
#define MAX_QUEUE_LENGTH 30

G_DEFINE_ABSTRACT_TYPE_WITH_CODE(ReorderingVideoDecoder, reordering_video_decoder, GST_TYPE_VIDEO_DECODER,
                                 GST_DEBUG_CATEGORY_INIT(reordering_video_decoder_debug, "reorderingvideodec", 0,
                                                         "Reordering Video Decoder"));

static void reordering_video_decoder_finalize(GObject* object);
static GstFlowReturn reordering_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame);
static gboolean reordering_video_decoder_flush(GstVideoDecoder* decoder);
static GstFlowReturn reordering_video_decoder_finish(GstVideoDecoder* decoder);

static void reordering_video_decoder_class_init(ReorderingVideoDecoderClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstVideoDecoderClass* decoder_class = GST_VIDEO_DECODER_CLASS(klass);

    gobject_class->finalize = reordering_video_decoder_finalize;
    decoder_class->handle_frame = GST_DEBUG_FUNCPTR(reordering_video_decoder_handle_frame);
    decoder_class->flush = GST_DEBUG_FUNCPTR(reordering_video_decoder_flush);
    decoder_class->finish = GST_DEBUG_FUNCPTR(reordering_video_decoder_finish);
}

static void reordering_video_decoder_init(ReorderingVideoDecoder* self)
{
    self->queue = g_queue_new();
    self->next = NULL;
    self->held = NULL;
    self->queue_size = DEFAULT_QUEUE_SIZE;
}

static void reordering_video_decoder_finalize(GObject* object)
{
    ReorderingVideoDecoder* self = REORDERING_VIDEO_DECODER(object);

    /* A subclass's finalize has already run by now, so its flush must cope with its own state
       being gone. This flush also gives back the references in `queue` and `held`, which
       g_queue_free alone would not do. */
    reordering_video_decoder_flush(GST_VIDEO_DECODER(self));
    g_queue_free(self->queue);
    self->queue = NULL;
    G_OBJECT_CLASS(reordering_video_decoder_parent_class)->finalize(object);
}

void reordering_video_decoder_set_queue_size(ReorderingVideoDecoder* decoder, gint size)
{
    g_return_if_fail(REORDERING_IS_VIDEO_DECODER(decoder));
    GST_DEBUG_OBJECT(decoder, "queue size %d", size);
    /* Nothing is handed on here. handle_frame reads the size and passes on at most one frame per
       arrival, so a backlog left by a larger size is not drained at once. */
    decoder->queue_size = size;
}

/* Removes every occurrence of the frame from the queue, releasing the queue's references. */
static void remove_from_queue(ReorderingVideoDecoder* self, GstVideoCodecFrame* frame)
{
    /* The following link is read before a deletion can free the current one, and `next` moves off
       a link that goes away, so neither is left pointing at freed memory. */
    GList* link = self->queue->head;
    while (link) {
        GList* following = link->next;
        if (link->data == frame) {
            if (self->next == link)
                self->next = following;
            g_queue_delete_link(self->queue, link);
            /* Callers need a reference of their own, because they go on using the frame after this
               one is gone. */
            gst_video_codec_frame_unref(frame);
        }
        link = following;
    }
}

/* Needs a non-NULL `next`. The subclass gets a second reference while the queue keeps its own, so
   the frame goes on holding back later pictures until it is reported as finished or dropped. */
static GstFlowReturn hand_one_frame_on(ReorderingVideoDecoder* self)
{
    ReorderingVideoDecoderClass* klass = REORDERING_VIDEO_DECODER_GET_CLASS(self);
    GstVideoCodecFrame* frame = self->next->data;

    /* `next` advances before the call because the subclass may report the frame from inside
       handle_frame, which can free this very link. */
    self->next = self->next->next;
    GST_LOG_OBJECT(self, "handing frame %u on", frame->system_frame_number);
    return klass->handle_frame(self, gst_video_codec_frame_ref(frame));
}

static GstFlowReturn reordering_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    ReorderingVideoDecoder* self = REORDERING_VIDEO_DECODER(decoder);
    ReorderingVideoDecoderClass* klass = REORDERING_VIDEO_DECODER_GET_CLASS(self);

    /* Pictures are ordered by presentation time, so a frame without one borrows its decode time. A
       frame with neither holds nothing back. */
    if (!GST_CLOCK_TIME_IS_VALID(frame->pts) && GST_CLOCK_TIME_IS_VALID(frame->dts))
        frame->pts = frame->dts;

    if (!klass->handle_frame) {
        GST_ERROR_OBJECT(self, "You need to implement ReordingVideoDecoderClass::handle_frame");
        gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }

    g_queue_push_tail(self->queue, frame);
    /* A NULL `next` means that all queued frames have been handed on already, so the new tail is
       the first one still waiting. */
    if (!self->next)
        self->next = self->queue->tail;

    const guint length = g_queue_get_length(self->queue);
    if (length > MAX_QUEUE_LENGTH) {
        GST_WARNING_OBJECT(self,
                           "ReorderingVideoDecoder queue got too big (%i). This shouldn't happen unless the "
                           "timestamps are really jumpy.",
                           (int)length);
        /* The head link is about to be freed, so `next` must leave it first. The length is above
           30 here, so a second link exists. */
        if (self->next == self->queue->head)
            self->next = self->queue->head->next;
        gst_video_codec_frame_unref(g_queue_pop_head(self->queue));
    }

    /* With a size of 10 and an empty queue, ten arrivals just fill it; the eleventh makes the
       length 11 and frame 1 goes to the subclass. Decoded frames still in `held` count towards the
       length too. The cast keeps the comparison signed, like queue_size. */
    if ((gint)g_queue_get_length(self->queue) > self->queue_size)
        return hand_one_frame_on(self);
    return GST_FLOW_OK;
}

/* Earliest first; a frame with a time equal to one already held goes in front of it. Times
 * compare unsigned, so a missing time sorts last. */
static gint compare_presentation_times(gconstpointer a, gconstpointer b)
{
    const GstClockTime first = ((const GstVideoCodecFrame*)a)->pts;
    const GstClockTime second = ((const GstVideoCodecFrame*)b)->pts;
    if (first == second)
        return -1;
    return first < second ? -1 : 1;
}

/* Scans the whole queue because it is in decode order, not time order. The strict comparison keeps
   a held frame, which is still queued itself, from blocking its own way. With times 0, 120, 40, 80
   in decode order, 120 waits until both 40 and 80 have left the queue. */
static gboolean queue_holds_earlier_frame(ReorderingVideoDecoder* self, GstClockTime pts)
{
    for (GList* link = self->queue->head; link; link = link->next) {
        const GstVideoCodecFrame* queued = link->data;
        if (GST_CLOCK_TIME_IS_VALID(queued->pts) && queued->pts < pts)
            return TRUE;
    }
    return FALSE;
}

/* Pushes held frames, earliest first, while no queued frame comes before them. */
static GstFlowReturn push_held_frames(ReorderingVideoDecoder* self)
{
    while (self->held) {
        GstVideoCodecFrame* earliest = self->held->data;
        if (queue_holds_earlier_frame(self, earliest->pts))
            return GST_FLOW_OK;
        /* The queue's reference ends here, while the one from `held` keeps the frame alive and
           passes to the base class in the finish call. */
        remove_from_queue(self, earliest);
        self->held = g_slist_delete_link(self->held, self->held);
        GstFlowReturn ret = gst_video_decoder_finish_frame(GST_VIDEO_DECODER(self), earliest);
        /* Frames behind the failing one stay in `held` for a later report or a flush. */
        if (ret != GST_FLOW_OK)
            return ret;
    }
    return GST_FLOW_OK;
}

GstFlowReturn reordering_video_decoder_finish_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    g_return_val_if_fail(REORDERING_IS_VIDEO_DECODER(decoder), GST_FLOW_ERROR);
    ReorderingVideoDecoder* self = decoder;

    /* Without a picture there is nothing to order, and without a time there is nothing to sort by,
       so such a frame skips `held`. */
    if (!frame->output_buffer || !GST_CLOCK_TIME_IS_VALID(frame->pts)) {
        remove_from_queue(self, frame);
        GstFlowReturn ret = gst_video_decoder_finish_frame(GST_VIDEO_DECODER(self), frame);
        /* The frame may have been all that held later ones back: the last pictures of a
         * stream would otherwise wait for a report that never comes. */
        if (ret != GST_FLOW_OK || self->flushing)
            return ret;
        return push_held_frames(self);
    }

    /* `held` takes over the caller's reference. The frame keeps its place in the queue until
       push_held_frames lets it go. */
    self->held = g_slist_insert_sorted(self->held, frame, compare_presentation_times);
    return push_held_frames(self);
}

GstFlowReturn reordering_video_decoder_drop_frame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    g_return_val_if_fail(REORDERING_IS_VIDEO_DECODER(decoder), GST_FLOW_ERROR);
    GstVideoDecoder* base = GST_VIDEO_DECODER(decoder);
    GstFlowReturn ret = GST_FLOW_OK;

    remove_from_queue(decoder, frame);
    /* The base class's drop works out times from the output segment, which needs a segment in time
       format. Without one, just the passed reference is released. */
    if (base->output_segment.format == GST_FORMAT_TIME)
        ret = gst_video_decoder_drop_frame(base, frame);
    else
        gst_video_codec_frame_unref(frame);
    /* During a flush the pictures still held are about to be discarded, so dropping a frame must
       not release them downstream. */
    if (ret != GST_FLOW_OK || decoder->flushing)
        return ret;
    return push_held_frames(decoder);
}

static GstFlowReturn reordering_video_decoder_finish(GstVideoDecoder* decoder)
{
    ReorderingVideoDecoder* self = REORDERING_VIDEO_DECODER(decoder);
    ReorderingVideoDecoderClass* klass = REORDERING_VIDEO_DECODER_GET_CLASS(self);
    GstFlowReturn remembered = GST_FLOW_OK;

    /* No later frames will come, so the look-ahead no longer applies and the rest is handed on in
       decode order. A failure does not stop the loop, so the frames after it still reach the
       subclass. */
    while (self->next && klass->handle_frame) {
        GstFlowReturn ret = hand_one_frame_on(self);
        if (ret != GST_FLOW_OK)
            remembered = ret;
    }
    if (klass->finish)
        return klass->finish(self);
    return remembered;
}

static gboolean reordering_video_decoder_flush(GstVideoDecoder* decoder)
{
    ReorderingVideoDecoder* self = REORDERING_VIDEO_DECODER(decoder);
    ReorderingVideoDecoderClass* klass = REORDERING_VIDEO_DECODER_GET_CLASS(self);
    gboolean result = TRUE;

    /* Nothing is pushed while the subclass flushes: its reports only empty the queue. */
    self->flushing = TRUE;
    if (klass->flush)
        result = klass->flush(self);
    self->flushing = FALSE;

    for (GSList* item = self->held; item; item = item->next)
        remove_from_queue(self, item->data);
    g_queue_clear_full(self->queue, (GDestroyNotify)gst_video_codec_frame_unref);
    /* The links `next` could point to were freed with the queue. */
    self->next = NULL;
    g_slist_free_full(self->held, (GDestroyNotify)gst_video_codec_frame_unref);
    self->held = NULL;
    return result;
}
