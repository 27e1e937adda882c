/* vc1parse2: VC-1 Advanced Profile parser; one buffer per coded frame, I frames led by the
 * sequence and entry-point headers. Registered once at start-up; runs on its sink pad's
 * streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean vc1_parse_register(void);

G_END_DECLS
