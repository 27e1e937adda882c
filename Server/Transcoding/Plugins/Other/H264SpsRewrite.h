/* Rewrites an H.264 sequence parameter set so that its VUI states a given sample aspect ratio.
 * Used by h264postprocessor on its streaming thread; no state of its own. */
#pragma once

#include <glib.h>
#include <gst/gst.h>

G_BEGIN_DECLS

/* Returns the SPS NAL unit (header byte first, emulation prevention as in the stream) to store:
 * `sps` itself when it already states the caps' "pixel-aspect-ratio", when the caps have none or
 * when it does not parse; else a new array, and `sps` is released. When the SPS parses,
 * *ref_frames receives its max_num_ref_frames. */
GByteArray* postprocess_sps(const GstCaps* caps, GByteArray* sps, guint* ref_frames);

G_END_DECLS
