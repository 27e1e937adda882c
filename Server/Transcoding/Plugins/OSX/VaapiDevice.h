/* The machine's video hardware as the platform sessions ask for it: the first VA-API render node
 * that opens, and whether it decodes or encodes a given profile. Opened once, on first use, and
 * kept for the life of the process; every function is safe from any thread. Without a render
 * node (no GPU, containers, CI) nothing is tried: no driver is loaded and nothing is printed. */
#pragma once

#include <glib.h>
#include <libavutil/buffer.h>

G_BEGIN_DECLS

/* A new reference to the device (an AVHWDeviceContext of type VA-API), or NULL. */
AVBufferRef* vaapi_device_get(void);

/* Whether the device decodes H.264 of that profile_idc (66, 77 or 100). */
gboolean vaapi_device_decodes_h264(int profile_idc);

/* Whether the device encodes H.264 (High, Main or Constrained Baseline). */
gboolean vaapi_device_encodes_h264(void);

G_END_DECLS
