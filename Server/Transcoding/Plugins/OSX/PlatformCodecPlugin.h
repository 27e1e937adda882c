/* The static plugin "pluginosx" that brings the platform's codecs to GStreamer. Registered once
 * by the media framework's start-up; registering it registers the elements at once. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Registers the plugin; its result is not looked at. */
gboolean osx_plugins_register(void);

G_END_DECLS
