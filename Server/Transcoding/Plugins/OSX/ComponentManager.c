/* The component list, made on first use. */
#include "ComponentManager.h"

#include "LibavSupport.h"

#include <libavcodec/avcodec.h>

/* The handle that callers hold is the address of this block. Functions that take a handle look it
   up in the list by that address, so the block is allocated once, never moved, and freed only when
   it is unregistered. Callers get the description as a copy and cannot change the listed one. */
struct _Component
{
    ComponentDescription description;
};

/* Audio formats whose decoders become components when libavcodec has them ("mp4a" is left out:
 * "aac " stands for the same decoder). */
static const guint32 audio_decoder_subtypes[] = {
    PLATFORM_FOURCC('.', 'm', 'p', '3'), PLATFORM_FOURCC('.', 'm', 'p', '2'), PLATFORM_FOURCC('a', 'l', 'a', 'c'),
    PLATFORM_FOURCC('a', 'a', 'c', ' '), PLATFORM_FOURCC('W', 'M', 'A', '1'), PLATFORM_FOURCC('W', 'M', 'A', '2'),
    PLATFORM_FOURCC('W', 'M', 'A', '3'), PLATFORM_FOURCC('A', 'C', '-', '3'), PLATFORM_FOURCC('C', 'A', 'C', '3'),
    PLATFORM_FOURCC('D', 'T', 'S', ' '), PLATFORM_FOURCC('Q', 'D', 'M', '2'), PLATFORM_FOURCC('a', 'g', 's', 'm'),
    PLATFORM_FOURCC('s', 'a', 'm', 'r'), PLATFORM_FOURCC('u', 'l', 'a', 'w'), PLATFORM_FOURCC('a', 'l', 'a', 'w'),
};

/* A static GMutex needs no initialisation call, so the first use may come from any thread. */
static GMutex list_lock;
static GList* components = NULL; /* Component, in registration order; guarded by list_lock */
static gboolean listed = FALSE;  /* the built-in components are in; guarded by list_lock */

/* Must run with list_lock held. Counting, searching and registering call it first, so the built-in
   decoders are in the list before anyone sees it and stand ahead of registered components. */
static void list_built_in_components(void)
{
    if (listed)
        return;
    /* Set before the work, so the list is built once only, even if libavcodec offers none of the
       decoders. */
    listed = TRUE;
    libav_support_init();
    for (gsize i = 0; i < G_N_ELEMENTS(audio_decoder_subtypes); ++i) {
        /* Formats that this build of libavcodec cannot decode get no component. */
        if (!avcodec_find_decoder(libav_codec_for_type(audio_decoder_subtypes[i])))
            continue;
        Component component = g_new0(struct _Component, 1);
        component->description.type = COMPONENT_TYPE_AUDIO_DECODER;
        component->description.subtype = audio_decoder_subtypes[i];
        component->description.manufacturer = COMPONENT_MANUFACTURER_LIBAV;
        components = g_list_append(components, component);
    }
}

/* A NULL pattern matches everything. For flags, only bits under the mask count: with mask 3 and
   flags 1, a component with flags 5 matches (5 & 3 is 1), while one with flags 3 does not. */
static gboolean matches(const ComponentDescription* description, const ComponentDescription* pattern)
{
    if (!pattern)
        return TRUE;
    return (pattern->type == 0 || pattern->type == description->type) &&
           (pattern->subtype == 0 || pattern->subtype == description->subtype) &&
           (pattern->manufacturer == 0 || pattern->manufacturer == description->manufacturer) &&
           (description->flags & pattern->flags_mask) == (pattern->flags & pattern->flags_mask);
}

glong component_manager_count(const ComponentDescription* looking_for)
{
    glong count = 0;
    g_mutex_lock(&list_lock);
    list_built_in_components();
    for (GList* item = components; item; item = item->next) {
        if (matches(&((Component)item->data)->description, looking_for))
            ++count;
    }
    g_mutex_unlock(&list_lock);
    return count;
}

Component component_manager_find_next(Component previous, const ComponentDescription* looking_for)
{
    Component found = NULL;
    g_mutex_lock(&list_lock);
    list_built_in_components();
    GList* item = components;
    if (previous) {
        /* If the previous component has been unregistered in the meantime, its place is unknown
           and the walk ends with NULL instead of starting over. */
        item = g_list_find(components, previous);
        item = item ? item->next : NULL;
    }
    for (; item && !found; item = item->next) {
        if (matches(&((Component)item->data)->description, looking_for))
            found = item->data;
    }
    g_mutex_unlock(&list_lock);
    return found;
}

PlatformStatus component_manager_get_info(Component component, ComponentDescription* description)
{
    PlatformStatus status = PLATFORM_ERROR_PARAMETER;
    g_mutex_lock(&list_lock);
    /* The list is searched by address before anything is read through the handle. */
    if (component && description && g_list_find(components, component)) {
        *description = component->description;
        status = PLATFORM_OK;
    }
    g_mutex_unlock(&list_lock);
    return status;
}

Component component_manager_register(const ComponentDescription* description)
{
    Component component = g_new0(struct _Component, 1);
    component->description = *description;
    g_mutex_lock(&list_lock);
    /* Needed before the append: without it, a component registered first of all would end up ahead
       of the built-in ones. */
    list_built_in_components();
    components = g_list_append(components, component);
    g_mutex_unlock(&list_lock);
    return component;
}

/* Unlinks under the lock and frees after releasing it. Once this returns PLATFORM_OK the handle is
   dead and must not be used again. */
PlatformStatus component_manager_unregister(Component component)
{
    g_mutex_lock(&list_lock);
    GList* item = component ? g_list_find(components, component) : NULL;
    if (item)
        components = g_list_delete_link(components, item);
    g_mutex_unlock(&list_lock);
    /* The link itself is already freed here; the pointer only tells whether the component was
       found. */
    if (!item)
        return PLATFORM_ERROR_PARAMETER;
    g_free(component);
    return PLATFORM_OK;
}
