/* CompressionSession: one H.264 encoder of a fixed picture size, over libx264 or, where a VA-API
 * device encodes H.264, over h264_vaapi. Input images of another size are scaled to the session's.
 * Samples leave as AVC: 4-byte length-prefixed NAL units, the parameter sets in the format's
 * "avcC" atom, a key frame marked as depending on no other. A sample's decode time is the
 * presentation time of the input frame at its place in the input order (earlier than the
 * presentation time only without B-frames). Output calls run on the calling thread inside
 * encode_frame and complete_frames. One thread at a time uses a session. */
#pragma once

#include "PlatformMedia.h"

G_BEGIN_DECLS

typedef struct _CompressionSession CompressionSession;

/* `sample` is borrowed (take a reference to keep it); NULL with PLATFORM_INFO_FRAME_DROPPED when
 * the frame yields none. */
typedef void (*CompressionOutputFunc)(gpointer refcon, PlatformStatus status, guint info_flags,
                                      PlatformSample* sample, guint32 frame_ref);

typedef enum
{
    COMPRESSION_HARDWARE_NONE,    /* software */
    COMPRESSION_HARDWARE_ENABLE,  /* hardware where it opens, software otherwise */
    COMPRESSION_HARDWARE_REQUIRE  /* hardware or failure */
} CompressionHardware;

typedef enum
{
    COMPRESSION_PROPERTY_ALLOW_TEMPORAL_COMPRESSION,     /* boolean */
    COMPRESSION_PROPERTY_ALLOW_FRAME_REORDERING,         /* boolean: B-frames */
    COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL,         /* int frames, 0 = no limit */
    COMPRESSION_PROPERTY_MAX_KEY_FRAME_INTERVAL_DURATION, /* int seconds, 0 = no limit */
    COMPRESSION_PROPERTY_AVERAGE_BIT_RATE,               /* int bits per second, 0 = encoder's choice */
    COMPRESSION_PROPERTY_H264_ENTROPY_MODE,              /* int, COMPRESSION_ENTROPY_* */
    COMPRESSION_PROPERTY_REAL_TIME,                      /* boolean: speed over quality */
    COMPRESSION_PROPERTY_PIXEL_ASPECT_RATIO,             /* ratio */
    COMPRESSION_PROPERTY_EXPECTED_FRAME_RATE,            /* double */
    COMPRESSION_PROPERTY_USING_HARDWARE                  /* boolean, read only */
} CompressionProperty;

enum
{
    COMPRESSION_ENTROPY_CAVLC = 0,
    COMPRESSION_ENTROPY_CABAC = 1
};

/* The property's key text, for log lines. */
const char* compression_property_name(CompressionProperty property);

/* An encoder for `width` × `height` pictures (both even) of `codec_type` ("avc1" only). */
PlatformStatus compression_session_create(gint width, gint height, guint32 codec_type, CompressionHardware hardware,
                                          CompressionOutputFunc output, gpointer refcon,
                                          CompressionSession** session);

/* Before prepare_to_encode_frames every property may be set; afterwards only the bit rate (of
 * the software encoder), others fail with PLATFORM_ERROR_PROPERTY_NOT_SUPPORTED. A value of the
 * wrong type fails with PLATFORM_ERROR_PARAMETER. */
PlatformStatus compression_session_set_property(CompressionSession* session, CompressionProperty property,
                                                const PlatformValue* value);
PlatformStatus compression_session_copy_property(CompressionSession* session, CompressionProperty property,
                                                 PlatformValue* value);

/* Opens the encoder with the properties set so far; encode_frame does it when needed. */
PlatformStatus compression_session_prepare_to_encode_frames(CompressionSession* session);

/* Encodes one image (keeps a reference until the encoder has taken its pixels). */
PlatformStatus compression_session_encode_frame(CompressionSession* session, PlatformImage* image,
                                                GstClockTime pts, GstClockTime duration, gboolean force_key_frame,
                                                guint32 frame_ref);

/* Emits every frame still held; the next encode_frame starts a new run with a key frame. */
PlatformStatus compression_session_complete_frames(CompressionSession* session);

void compression_session_free(CompressionSession* session);

G_END_DECLS
