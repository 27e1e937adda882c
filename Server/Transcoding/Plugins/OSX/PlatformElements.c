/*
 * Registers element types made at run time and formats platform statuses for the log. The name
 * check lets a caller skip a type name GLib already knows, since registering it a second time
 * would fail. Registration makes the GType first and then the element on top of it. Both report
 * trouble as warnings on the caller's category.
 */
#include "PlatformElements.h"

gboolean platform_element_name_taken(GstDebugCategory* category, const char* name)
{
    if (!g_type_from_name(name))
        return FALSE;
    GST_CAT_WARNING(category, "Plugin for %s already registered", name);
    return TRUE;
}

gboolean platform_element_register(GstPlugin* plugin, GstDebugCategory* category, const char* name, GType parent,
                                   const GTypeInfo* info, guint rank)
{
    const GType type = g_type_register_static(parent, name, info, 0);
    if (type && gst_element_register(plugin, name, rank, type))
        return TRUE;
    GST_CAT_WARNING(category, "Failed to register %s", name);
    return FALSE;
}

void platform_element_add_pad_template(GstElementClass* klass, const char* name, GstPadDirection direction,
                                       const char* caps)
{
    GstCaps* parsed = gst_caps_from_string(caps);
    gst_element_class_add_pad_template(klass, gst_pad_template_new(name, direction, GST_PAD_ALWAYS, parsed));
    /* The template holds its own reference to the caps, so the parsed one is released here. */
    gst_caps_unref(parsed);
}

PlatformStatusText platform_status_text(gint32 status)
{
    PlatformStatusText result;
    if (status < 0) {
        g_snprintf(result.text, sizeof(result.text), "%d", status);
    } else {
        const guint32 code = (guint32)status;
        const char last = (char)(code & 0xFF);
        /* The bytes 'a', 'v', 'c', 0 come out as "avc_". */
        g_snprintf(result.text, sizeof(result.text), "%c%c%c%c", (char)(code >> 24), (char)(code >> 16),
                   (char)(code >> 8), last ? last : '_');
    }
    return result;
}
