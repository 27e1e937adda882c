/* What the platform codec element families share: element types made at run time, one per table
 * row under the element's own name, and pad templates from caps written as text. Called from the
 * plugin's registration and the families' class_init. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Whether a type of that name exists already; logged on `category` as a skipped name. */
gboolean platform_element_name_taken(GstDebugCategory* category, const char* name);

/* Registers a type of that name under `parent` and the element with `rank`; a failure is logged
 * on `category` and FALSE returned. */
gboolean platform_element_register(GstPlugin* plugin, GstDebugCategory* category, const char* name, GType parent,
                               const GTypeInfo* info, guint rank);

/* Adds an always-present pad template for `caps`. */
void platform_element_add_pad_template(GstElementClass* klass, const char* name, GstPadDirection direction,
                                       const char* caps);

/* A platform status as logged: a signed number when negative, otherwise its four characters
 * (highest byte first, a zero last byte shown as "_"). */
typedef struct
{
    char text[16];
} PlatformStatusText;

PlatformStatusText platform_status_text(gint32 status);

G_END_DECLS
