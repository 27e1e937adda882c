/* buffermerge: joins a fixed number of consecutive buffers into one fresh buffer that carries
 * only the first buffer's PTS. Registered once at start-up; runs on its sink pad's streaming
 * thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean buffer_merge_register(void);

G_END_DECLS
