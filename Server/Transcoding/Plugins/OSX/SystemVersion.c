/* Reads one string of a property list: the value that follows <key>ProductVersion</key> in the
 * top dictionary. */
#include "SystemVersion.h"

#include <string.h>

typedef struct
{
    int depth;         /* element depth; the top dictionary's entries sit at depth 3 */
    gboolean in_key;   /* inside a <key> of the top dictionary */
    gboolean want_value; /* the last key was "ProductVersion" */
    gboolean in_value;
    /* Text of the element being read, gathered over several calls when, for example, a comment
       splits it. */
    GString* text;
    char* version;
} PlistReader;

static void start_element(GMarkupParseContext* context, const gchar* name, const gchar** attribute_names,
                          const gchar** attribute_values, gpointer user_data, GError** error)
{
    (void)context;
    (void)attribute_names;
    (void)attribute_values;
    (void)error;
    PlistReader* reader = user_data;
    reader->depth++;
    /* The nesting is plist (1), dict (2), then keys and values (3), so keys of nested dictionaries
       are ignored. Once a version is found, later entries cannot replace it. */
    if (reader->depth != 3 || reader->version)
        return;
    g_string_truncate(reader->text, 0);
    if (strcmp(name, "key") == 0) {
        reader->in_key = TRUE;
    } else if (reader->want_value) {
        /* A value that is not a string ends the wait, so the string of some later key is not
           mistaken for the version. */
        reader->in_value = strcmp(name, "string") == 0;
        reader->want_value = reader->in_value;
    }
}

static void end_element(GMarkupParseContext* context, const gchar* name, gpointer user_data, GError** error)
{
    (void)context;
    (void)name;
    (void)error;
    PlistReader* reader = user_data;
    if (reader->depth == 3) {
        if (reader->in_key) {
            /* Set afresh at the end of a key: after <key>ProductVersion</key> the next
               <string>10.6.8</string> is taken, after another key it is not. */
            reader->want_value = strcmp(reader->text->str, "ProductVersion") == 0;
        } else if (reader->in_value) {
            reader->version = g_strdup(reader->text->str);
            reader->want_value = FALSE;
        }
        reader->in_key = FALSE;
        reader->in_value = FALSE;
    }
    /* Balances the increment in start_element at every depth, including elements that were
       skipped. */
    reader->depth--;
}

static void text(GMarkupParseContext* context, const gchar* value, gsize length, gpointer user_data, GError** error)
{
    (void)context;
    (void)error;
    PlistReader* reader = user_data;
    /* Whitespace between elements arrives here too and is dropped, because neither flag is set
       then. */
    if (reader->in_key || reader->in_value)
        g_string_append_len(reader->text, value, (gssize)length);
}

char* osx_read_product_version(const char* path)
{
    gchar* contents = NULL;
    gsize length = 0;
    if (!path || !g_file_get_contents(path, &contents, &length, NULL))
        return NULL;

    static const GMarkupParser parser = {start_element, end_element, text, NULL, NULL};
    PlistReader reader = {0, FALSE, FALSE, FALSE, g_string_new(NULL), NULL};
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, 0, &reader, NULL);
    /* A malformed or truncated document discards a version that was already read. The end check is
       skipped when parsing has failed. */
    if (!g_markup_parse_context_parse(context, contents, (gssize)length, NULL) ||
        !g_markup_parse_context_end_parse(context, NULL)) {
        g_clear_pointer(&reader.version, g_free);
    }
    g_markup_parse_context_free(context);
    g_string_free(reader.text, TRUE);
    g_free(contents);
    /* Ownership of the string passes to the caller; the text buffer was freed separately above. */
    return reader.version;
}

gboolean osx_system_version_has_prefix(const char* path, const char* const* prefixes)
{
    char* version = osx_read_product_version(path);
    gboolean matches = FALSE;
    /* The loop ends at the first match or at the terminating NULL. With no version the prefixes
       are not looked at. */
    for (int i = 0; version && prefixes[i] && !matches; ++i)
        matches = g_str_has_prefix(version, prefixes[i]);
    g_free(version);
    return matches;
}
