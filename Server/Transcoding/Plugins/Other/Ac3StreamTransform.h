/* ac3_stream_transform: unwraps DVD-style private AC-3 packets into plain AC-3. Registered
 * once at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean gst_ac3_transform_register(void);

G_END_DECLS
