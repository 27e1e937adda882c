/* The avcC codec_data and length-prefixed NAL units of AVC H.264, read the same way by
 * H264Processor and h264postprocessor. Plain functions without state; they run on the calling
 * element's streaming thread and log against its debug category. */
#pragma once

#include <glib.h>
#include <gst/gst.h>

G_BEGIN_DECLS

enum
{
    AVC_NAL_SLICE_IDR = 5,
    AVC_NAL_SEI = 6,
    AVC_NAL_SPS = 7
};

/* The "codec_data" buffer of the caps' first structure, or NULL; the caps keep the reference. */
GstBuffer* avc_codec_data_of_caps(const GstCaps* caps);

/* The NAL length size (1 to 4) stated by codec data: the low bits of its first byte of 252 or
 * more. 0 when no byte states it. */
guint avc_codec_data_nal_length_size(const guint8* data, gsize size);

/* A big-endian NAL length prefix of `size` bytes. */
guint32 avc_read_length(const guint8* data, guint size);
void avc_write_length(guint8* out, guint32 value, guint size);

/* Whether the NAL units of an access unit with `nal_length_size`-byte prefixes hold an IDR slice
 * (*idr) and an SPS (*sps). A prefix longer than the data left is cut to it. */
void avc_scan_key_units(const guint8* data, gsize size, guint nal_length_size, gboolean* idr, gboolean* sps);

/* Whether an SEI NAL unit of the access unit holds a recovery point: the picture is a random
 * access point of an open GOP (a non-IDR I picture that decoding may start from). */
gboolean avc_has_recovery_point(const guint8* data, gsize size, guint nal_length_size);

/* Called for each parameter set of codec data (header byte first), SPSs before PPSs. */
typedef void (*AvcParameterSetFunc)(const guint8* nal, gsize size, gboolean is_sps, gpointer user_data);

/* Reads the SPSs and PPSs of avcC codec data in order, calling `func` for each until the data
 * ends short; what is wrong with the data is logged on `category` for `object`. */
void avc_codec_data_parameter_sets(GstBuffer* codec_data, AvcParameterSetFunc func, gpointer user_data,
                                   GstDebugCategory* category, GObject* object);

G_END_DECLS
