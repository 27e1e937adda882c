/* coreaudiodec_*: the installed audio decoder components as GStreamer audio decoders, one element
 * per component whose format the codec table knows; registered by the plugin "pluginosx" and
 * picked by automatic plugging. The helpers are plain functions, safe from any thread. */
#pragma once

#include "AudioConverter.h"

#include <gst/audio/audio.h>

G_BEGIN_DECLS

#define OSX_DECODERS_MAX_CHANNELS 6

/* Registers every element with the plugin; FALSE at the first element that cannot be
 * registered. */
gboolean core_audio_decoders_register(GstPlugin* plugin);

/* The element name for a component: "coreaudiodec_" with the subtype's and the manufacturer's
 * four characters around "_" (a zero fourth character written as "_"), blanks and "." made "_". */
gchar* osx_decoders_element_name(guint32 subtype, guint32 manufacturer);

/* The element's rank: 64, but 65 for manufacturer "Peri" and 66 for its "CAC3". */
guint osx_decoders_element_rank(guint32 subtype, guint32 manufacturer);

/* The sink caps of a component: those of its subtype, but those of "AC-3" for "Peri"'s "CAC3";
 * NULL when the codec table knows neither. */
GstCaps* osx_decoders_component_caps(guint32 subtype, guint32 manufacturer);

/* New caps for a platform codec type from the codec table, or NULL. */
GstCaps* osx_decoders_ostype_to_caps(guint32 os_type);

/* A description with every field zero but rate, format and channels (and the per-packet frames
 * of "aac ", "aach", "alac"; "samr" is always 8000 Hz mono, 160 frames per packet). */
void osx_decoders_fill_audio_stream_basic_description(AudioStreamBasicDescription* description, guint32 format,
                                                       gint rate, gint channels);

/* The decoder configuration for the format out of the caps' "quicktime_esds" or "codec_data",
 * newly allocated (g_free), or NULL when there is none. */
guint8* osx_decoders_make_magic_cookie(gsize* size, guint32 format, const GstStructure* structure);

/* The positions of `channels` channels (at most six) in the order the converter delivers them
 * for the format. */
void osx_decoders_set_channel_positions(GstAudioChannelPosition* positions, gint channels, guint32 format);

/* One buffer of `channels` channels and `size` bytes (C allocator), or NULL. */
AudioBufferList* osx_decoders_allocate_audio_buffer_list(guint32 channels, guint32 size);

/* Frees every buffer's data, then the list; accepts NULL. */
void osx_decoders_destroy_audio_buffer_list(AudioBufferList* list);

G_END_DECLS
