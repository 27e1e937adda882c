/* yv12converter: turns raw YV12 video into I420 in place (the chroma planes exchanged, the caps
 * rewritten); any other format passes untouched. Registered once at start-up; runs on its sink
 * pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean yv12_converter_register(void);

G_END_DECLS
