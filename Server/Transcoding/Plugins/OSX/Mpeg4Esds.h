/* The "esds" sample-description atom of MPEG-4 Part 2 video (ISO 14496-1 elementary stream
 * descriptor) around the stream's decoder configuration: built for the platform decoder's format
 * description, read back to find that configuration. Plain functions, safe from any thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The atom body (version and flags first) around `size` bytes of codec data. Descriptor lengths
 * take the expandable form: one byte below 128, more bytes with the continuation bit above. */
GBytes* mpeg4_esds_build(const guint8* codec_data, gsize size);

/* The decoder-specific info (codec data) inside an atom body, or NULL when the body holds no
 * complete ES descriptor with one. */
GBytes* mpeg4_esds_decoder_specific_info(const guint8* body, gsize size);

G_END_DECLS
