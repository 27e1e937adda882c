/* The list of installed codec components, each described by type, subtype and manufacturer (four
 * characters each, first character in the highest byte). It starts with one audio decoder ("adec",
 * manufacturer "lavc") per audio format that libavcodec decodes here; more can be registered and
 * unregistered. Walked by the codec registrations. Safe from any thread; a component stays valid
 * until it is unregistered. */
#pragma once

#include "PlatformMedia.h"

G_BEGIN_DECLS

#define COMPONENT_TYPE_AUDIO_DECODER PLATFORM_FOURCC('a', 'd', 'e', 'c')
#define COMPONENT_MANUFACTURER_LIBAV PLATFORM_FOURCC('l', 'a', 'v', 'c')

/* A component's description, or a pattern: zero type, subtype or manufacturer match any, and
 * only the flags under the mask are compared. */
typedef struct
{
    guint32 type;
    guint32 subtype;
    guint32 manufacturer;
    guint32 flags;
    guint32 flags_mask;
} ComponentDescription;

typedef struct _Component* Component;

/* How many components match the pattern. */
glong component_manager_count(const ComponentDescription* looking_for);

/* The first matching component after `previous` (NULL: from the start), or NULL. */
Component component_manager_find_next(Component previous, const ComponentDescription* looking_for);

/* The component's description; PLATFORM_ERROR_PARAMETER for a NULL or unregistered one. */
PlatformStatus component_manager_get_info(Component component, ComponentDescription* description);

/* Adds a component at the end of the list. */
Component component_manager_register(const ComponentDescription* description);

/* Removes a component; PLATFORM_ERROR_PARAMETER when it is not registered. */
PlatformStatus component_manager_unregister(Component component);

G_END_DECLS
