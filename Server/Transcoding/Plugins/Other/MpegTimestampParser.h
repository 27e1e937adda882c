/* mpegtimestampparser: gives parsed MPEG-1 and MPEG-2 video pictures their presentation times
 * and durations (frame rate and repeat_first_field), leaves them in decode order and clears
 * their decode times. Registered once at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean mpeg_timestamp_parser_register(void);

G_END_DECLS
