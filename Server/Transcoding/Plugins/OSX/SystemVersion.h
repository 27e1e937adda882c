/* The operating system's version as its property list "SystemVersion.plist" states it, for the
 * platform codecs that refuse to register on systems too old for them. Where the file does not
 * exist (every system but one) registration goes on. Plain functions, safe from any thread. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define OSX_SYSTEM_VERSION_PLIST "/System/Library/CoreServices/SystemVersion.plist"

/* The "ProductVersion" string of the property list at `path`, or NULL when the file or the key
 * cannot be read. Release with g_free. */
char* osx_read_product_version(const char* path);

/* Whether the property list at `path` states a version starting with one of `prefixes`
 * (NULL-terminated). False when the version cannot be read. */
gboolean osx_system_version_has_prefix(const char* path, const char* const* prefixes);

G_END_DECLS
