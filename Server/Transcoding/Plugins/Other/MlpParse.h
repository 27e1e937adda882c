/* mlpparse: cuts Dolby TrueHD and MLP elementary streams into access units and skips AC-3
 * frames interleaved with them. Registered once at start-up; GstBaseParse runs it on the
 * streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean gst_mlp_parse_register(void);

G_END_DECLS
