/* DecompressionSession: one video decoder for one format description, over libavcodec (VA-API
 * where hardware is required), delivering UYVY pictures of a fixed size in display order. Every
 * frame given to decode_frame is answered by exactly one output call: with a picture, or without
 * one (dropped, failed, or never shown) at the latest when the session waits for its frames.
 * Output calls run on the calling thread, inside decode_frame and wait_for_asynchronous_frames.
 * One thread at a time uses a session. */
#pragma once

#include "PlatformMedia.h"

G_BEGIN_DECLS

typedef struct _DecompressionSession DecompressionSession;

/* `picture` is borrowed (take a reference to keep it); NULL with PLATFORM_INFO_FRAME_DROPPED
 * when the frame yields none. */
typedef void (*DecompressionOutputFunc)(gpointer refcon, PlatformStatus status, guint info_flags,
                                        PlatformPicture* picture, guint32 frame_ref);

/* Decode flag: the decoder may hold pictures back and emit them in display order (it always
 * does). */
#define DECOMPRESSION_DECODE_TEMPORAL_PROCESSING 8u

/* A session for the format, whose pictures are converted to `width` × `height` UYVY. With
 * `require_hardware` it fails with PLATFORM_ERROR_NO_HARDWARE unless a VA-API device decodes
 * the stream's profile. Codec data comes from the format's "avcC" atom (H.264) or its "esds"
 * atom (MPEG-4 Part 2); other codecs carry theirs in the stream. */
PlatformStatus decompression_session_create(PlatformFormat* format, gboolean require_hardware, gint width,
                                            gint height, DecompressionOutputFunc output, gpointer refcon,
                                            DecompressionSession** session);

/* Decodes one sample; `frame_ref` comes back with its picture. Fails with PLATFORM_ERROR_DECODE
 * for undecodable data and PLATFORM_DECODE_DATA_SKIPPED when nothing has been decoded before it
 * (a stream joined in the middle). */
PlatformStatus decompression_session_decode_frame(DecompressionSession* session, PlatformSample* sample,
                                                  guint decode_flags, guint32 frame_ref);

/* Emits every picture still held, answers every frame still open, and makes the session ready
 * for a new run of data (after a seek or at the end of the stream). */
PlatformStatus decompression_session_wait_for_asynchronous_frames(DecompressionSession* session);

/* Extra pixels around the pictures' rows (none). */
void decompression_session_get_extended_pixels(DecompressionSession* session, gsize* left, gsize* top,
                                               gsize* right, gsize* bottom);

gboolean decompression_session_is_hardware(DecompressionSession* session);

/* Ends the session without further output and frees it. */
void decompression_session_free(DecompressionSession* session);

G_END_DECLS
