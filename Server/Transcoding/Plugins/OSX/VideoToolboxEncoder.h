/* The platform's H.264 encoders as GStreamer elements: "vtenc_h264" (software where no hardware
 * encoder opens) and "vtenc_h264_hw", registered only where a hardware encoder opens. Registered
 * once at start-up by the platform codec plugin; each element encodes on its streaming thread,
 * properties may be set from any thread. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Registers the elements (always TRUE; nothing on a system too old for them). */
gboolean video_toolbox_encoders_register(GstPlugin* plugin);

G_END_DECLS
