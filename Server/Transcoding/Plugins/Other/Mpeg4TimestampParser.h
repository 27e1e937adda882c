/* mpeg4timestampparser: gives parsed MPEG-4 Part 2 video (DivX 4 and 5 included) that arrives in
 * decode order its presentation times, ascending decode times and durations; drops not-coded
 * VOPs and leading delta frames. Registered once at start-up; runs on its sink pad's streaming
 * thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean mpeg4_timestamp_parser_register(void);

G_END_DECLS
