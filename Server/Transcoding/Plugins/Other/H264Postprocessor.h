/* h264postprocessor: makes parsed AVC H.264 fit for a receiver that plays it without
 * re-encoding (byte-stream with delimiters, in-band parameter sets with the caps' aspect ratio,
 * generated decode times). Registered once at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean gst_h264_postprocessor_register(void);

G_END_DECLS
