/* H264Processor: prepares parsed AVC H.264 for a decoder (parameter sets in front, trailing
 * zeros cut, a clean start, PAFF fields joined) and tags the stream for the media analyser.
 * Registered once at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean h264_processor_register(void);

G_END_DECLS
