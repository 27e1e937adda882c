/* mpeg4postprocessor: relabels MPEG-4 Part 2 video (DivX 4 and 5 included) as plain
 * "video/mpeg" version 4 so it can be copied into an MP4 file; refuses DivX 3. Registered once
 * at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean mpeg4_postprocessor_register(void);

G_END_DECLS
