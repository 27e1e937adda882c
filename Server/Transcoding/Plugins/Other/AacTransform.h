/* aactransform: converts framed AAC between raw (codec_data), ADTS and LOAS/LATM framings as the
 * element downstream asks. Registered once at start-up; runs on its sink pad's streaming thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gboolean aac_transform_register(void);

G_END_DECLS
