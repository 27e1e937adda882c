/* The platform's video decoders as GStreamer elements "vtdec_" + codec-table short name, one per
 * codec-table row with a platform video codec type, each on the reordering base. Registered once
 * at start-up by the platform codec plugin; the elements run on their streaming threads and answer
 * accept-caps queries from any thread. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Registers the elements (always TRUE; nothing on a system too old for them). */
gboolean video_toolbox_decoders_register(GstPlugin* plugin);

G_END_DECLS
