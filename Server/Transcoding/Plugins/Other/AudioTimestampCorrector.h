/* audiotimestampcorrector: gives an audio stream continuous timestamps, following real jumps
 * of the input after a short averaging window. Registered once at start-up; runs on its sink
 * pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean audio_timestamp_corrector_register(void);

G_END_DECLS
