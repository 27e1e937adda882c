/* What the platform sessions share of libavcodec: FFmpeg's log lines routed into the GStreamer
 * debug category "platformcodecs" (so that an encoder's statistics do not land on standard
 * error), and the codec types the sessions and converters know. Safe from any thread. */
#pragma once

#include <glib.h>
#include <libavcodec/codec_id.h>

G_BEGIN_DECLS

/* Routes FFmpeg's messages into the debug category; once per process, later calls do nothing. */
void libav_support_init(void);

/* The libavcodec codec of a platform codec type (video codec types and audio format ids), and
 * AV_CODEC_ID_NONE for an unknown type. */
enum AVCodecID libav_codec_for_type(guint32 codec_type);

G_END_DECLS
