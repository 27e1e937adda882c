/* caaac: the AAC encoder of the transcoding pipeline's audio branches, which create it by name;
 * F32LE interleaved PCM of one to six channels to raw AAC through an AudioConverter. A static
 * plugin of its own, registered once at start-up. Runs on its streaming thread; properties may be
 * read and written from any thread. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_CA_AAC_ENCODER (gst_ca_aac_encoder_get_type())

GType gst_ca_aac_encoder_get_type(void);

/* Registers the plugin "caaac" and its element. */
gboolean gst_ca_aac_encoder_register(void);

G_END_DECLS
