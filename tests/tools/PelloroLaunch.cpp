// pelloro-launch: runs a gst-launch style pipeline description with the application's own
// elements, which are registered statically and so unknown to gst-launch-1.0. GStreamer is
// started the way the engine starts it (registry cache in the data folder, log bridge), the
// pipeline runs to end of stream (exit 0) or to its first error (exit 1). A developer and
// test tool; never installed.
#include "Server/Core/InfoUtil.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"

#include <gst/gst.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --help prints this to standard output and exits with 0. An unknown option, or a call with
// nothing to run or inspect, prints it to standard error and exits with 1.
const char* const USAGE =
    "Usage: pelloro-launch [--timeout=SECONDS] PIPELINE-DESCRIPTION\n"
    "       pelloro-launch --inspect=ELEMENT\n"
    "\n"
    "Runs the pipeline until end of stream (exit 0) or an error (exit 1), with the\n"
    "application's own elements registered. --inspect prints one element's details.\n"
    "The registry cache and logs live in the data folder of \"PelloroLaunch\".\n"
    "GST_DEBUG prints GStreamer's messages as gst-launch-1.0 does.\n";

// Keeps the launcher's registry cache apart from the application's: each executable would
// otherwise find the other's cache stale and throw it away.
const char* const DATA_FOLDER_NAME = "PelloroLaunch";

// Declared apart from its definition to carry the attribute that lets the compiler check the
// arguments against the format string, as it does for printf.
void printError(const char* format, ...) G_GNUC_PRINTF(1, 2);

void printError(const char* format, ...)
{
    // The prefix and the line feed are added here, so callers pass a bare message without "\n".
    va_list args;
    va_start(args, format);
    fputs("pelloro-launch: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// --- Inspecting one element

std::string valueText(const GValue* value)
{
    if (G_VALUE_HOLDS_STRING(value))
    {
        // A null string prints as null and an empty one as "", so the two can be told apart in the
        // listing.
        const gchar* text = g_value_get_string(value);
        return text ? std::string("\"") + text + "\"" : "null";
    }
    // Boxed and object properties often default to a null pointer. They are answered here so that
    // the serializer below only gets values that hold something.
    if ((G_VALUE_HOLDS_BOXED(value) && !g_value_get_boxed(value)) ||
        (G_VALUE_HOLDS_OBJECT(value) && !g_value_get_object(value)))
        return "null";
    // Gives null for types GStreamer can't serialize; GLib's generic description of the value then
    // takes its place. Either way the text is newly allocated and freed below.
    gchar* text = gst_value_serialize(value);
    if (!text)
        text = g_strdup_value_contents(value);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void printPadTemplates(GstElementFactory* factory)
{
    printf("Pad Templates:\n");
    // The list and its templates belong to the factory and are not freed here. They can be read
    // without creating an element.
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item; item = item->next)
    {
        GstStaticPadTemplate* templ = static_cast<GstStaticPadTemplate*>(item->data);
        const char* direction = templ->direction == GST_PAD_SRC ? "SRC" : templ->direction == GST_PAD_SINK ? "SINK" : "UNKNOWN";
        const char* presence = templ->presence == GST_PAD_ALWAYS      ? "always"
                               : templ->presence == GST_PAD_SOMETIMES ? "sometimes"
                                                                      : "on request";
        // Returns a reference of our own, given back at the end of each round; the caps text is a
        // separate allocation.
        GstCaps* caps = gst_static_caps_get(&templ->static_caps);
        gchar* capsText = gst_caps_to_string(caps);
        printf("  %s template: '%s'\n    Availability: %s\n    Capabilities: %s\n", direction, templ->name_template,
               presence, capsText);
        g_free(capsText);
        gst_caps_unref(caps);
    }
}

// Needs a live element, because the properties are read from its class. Inherited ones are listed
// too.
void printProperties(GstElement* element)
{
    printf("Element Properties:\n");
    guint count = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    for (guint i = 0; i < count; ++i)
    {
        GParamSpec* spec = specs[i];
        printf("  %-28s: %s\n", g_param_spec_get_name(spec), g_param_spec_get_blurb(spec));
        // A property that is both prints "readable, writable", a write-only one just "writable":
        // the comma appears only when the first word does.
        printf("    %s%s, type %s", (spec->flags & G_PARAM_READABLE) ? "readable" : "",
               (spec->flags & G_PARAM_WRITABLE) ? ((spec->flags & G_PARAM_READABLE) ? ", writable" : "writable") : "",
               g_type_name(G_PARAM_SPEC_VALUE_TYPE(spec)));
        // The value belongs to the property's specification and must not be unset or freed.
        const GValue* defaultValue = g_param_spec_get_default_value(spec);
        if (defaultValue && G_VALUE_TYPE(defaultValue) != G_TYPE_INVALID)
            printf(", default %s", valueText(defaultValue).c_str());
        printf("\n");
    }
    // Only the array is ours; the specifications in it stay with the class.
    g_free(specs);
}

// Prints what the factory knows first, then creates an element for its properties. An unknown name
// returns 1. If the element can't be created, the properties are left out and the result is still
// 0.
int inspect(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
    {
        printError("No such element: \"%s\"", name);
        return 1;
    }
    GstPluginFeature* feature = GST_PLUGIN_FEATURE(factory);
    printf("Factory Details:\n");
    printf("  Name: %s\n", gst_plugin_feature_get_name(feature));
    printf("  Rank: %u\n", gst_plugin_feature_get_rank(feature));
    for (const char* key : {GST_ELEMENT_METADATA_LONGNAME, GST_ELEMENT_METADATA_KLASS, GST_ELEMENT_METADATA_DESCRIPTION,
                            GST_ELEMENT_METADATA_AUTHOR})
    {
        const gchar* value = gst_element_factory_get_metadata(factory, key);
        printf("  %s: %s\n", key, value ? value : "");
    }
    // A feature can be registered without a plug-in, which gives null here; otherwise this is a
    // reference to release.
    GstPlugin* plugin = gst_plugin_feature_get_plugin(feature);
    if (plugin)
    {
        printf("Plugin Details:\n  Name: %s\n  Description: %s\n  Version: %s\n  License: %s\n  Source: %s\n"
               "  Package: %s\n  Origin: %s\n",
               gst_plugin_get_name(plugin), gst_plugin_get_description(plugin), gst_plugin_get_version(plugin),
               gst_plugin_get_license(plugin), gst_plugin_get_source(plugin), gst_plugin_get_package(plugin),
               gst_plugin_get_origin(plugin));
        gst_object_unref(plugin);
    }
    printPadTemplates(factory);
    GstElement* element = gst_element_factory_create(factory, nullptr);
    if (element)
    {
        // A new element has a floating reference. Sinking it makes it ours, so that the unref
        // below destroys the element; it never left the NULL state and needs no state change
        // first.
        gst_object_ref_sink(element);
        printProperties(element);
        gst_object_unref(element);
    }
    gst_object_unref(factory);
    return 0;
}

// --- Running a pipeline

void printMessage(GstMessage* message, bool isError)
{
    // Parsing hands over copies of the error and the debug text, so both are freed here while the
    // message stays the caller's.
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (isError)
        gst_message_parse_error(message, &error, &debug);
    else
        gst_message_parse_warning(message, &error, &debug);
    gchar* source = message->src ? gst_object_get_path_string(message->src) : g_strdup("(unknown)");
    fprintf(stderr, "%s: from element %s: %s\n", isError ? "ERROR" : "WARNING", source,
            error ? error->message : "(no message)");
    if (debug)
        fprintf(stderr, "Additional debug info:\n%s\n", debug);
    g_free(source);
    g_free(debug);
    if (error)
        g_error_free(error);
}

// Waits for end of stream or the first error; 0 or 1. A timeout of 0 waits without end.
int runToEnd(GstElement* pipeline, guint64 timeoutSeconds)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    // The limit is a fixed point in time, so warnings don't extend it: with 10 s allowed and a
    // warning after 4 s, the next wait lasts at most 6 s.
    const GstClockTime deadline =
        timeoutSeconds ? gst_util_get_timestamp() + timeoutSeconds * GST_SECOND : GST_CLOCK_TIME_NONE;
    // -1 means undecided; the loop runs until an outcome of 0 or 1 replaces it.
    int result = -1;
    while (result < 0)
    {
        GstClockTime wait = GST_CLOCK_TIME_NONE;
        if (GST_CLOCK_TIME_IS_VALID(deadline))
        {
            const GstClockTime now = gst_util_get_timestamp();
            if (now >= deadline)
            {
                printError("timed out after %" G_GUINT64_FORMAT " s", timeoutSeconds);
                result = 1;
                break;
            }
            wait = deadline - now;
        }
        // Messages of other types are taken off the bus and dropped while waiting, so they don't
        // pile up there.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, wait, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        // Nothing came within the wait. The next round finds the deadline passed and reports the
        // timeout.
        if (!message)
            continue;
        switch (GST_MESSAGE_TYPE(message))
        {
        case GST_MESSAGE_EOS:
            result = 0;
            break;
        case GST_MESSAGE_ERROR:
            printMessage(message, true);
            result = 1;
            break;
        // The filter leaves only warnings for this case. They are printed and the pipeline runs
        // on.
        default:
            printMessage(message, false);
            break;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return result;
}

int launch(const std::vector<char*>& description, guint64 timeoutSeconds)
{
    // The parser takes a null-terminated array. The words still point into argv and are not
    // copied.
    std::vector<const gchar*> words(description.begin(), description.end());
    words.push_back(nullptr);

    GstParseContext* context = gst_parse_context_new();
    GError* error = nullptr;
    // With this flag, recoverable mistakes also fail the build instead of giving a partial
    // pipeline. The context collects the names of missing elements, so that each can be reported.
    GstElement* pipeline =
        gst_parse_launchv_full(words.data(), context, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (!pipeline || error)
    {
        gchar** missing = gst_parse_context_get_missing_elements(context);
        for (gchar** name = missing; name && *name; ++name)
            printError("no element \"%s\"", *name);
        g_strfreev(missing);
        printError("could not build the pipeline: %s", error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        gst_parse_context_free(context);
        return 1;
    }
    gst_parse_context_free(context);

    // A single element comes back bare; it runs inside a pipeline like any other.
    if (!GST_IS_PIPELINE(pipeline))
    {
        // The bin takes over the element's floating reference. From here on the wrapper is the one
        // object to stop and release.
        GstElement* wrapper = gst_pipeline_new(nullptr);
        gst_bin_add(GST_BIN(wrapper), pipeline);
        pipeline = wrapper;
    }

    int result;
    // Only an outright failure is handled here; a start that completes later goes to the normal
    // wait. After a failure the bus is read for at most 1 s to print the cause, and the result is
    // 1 whatever it says.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    {
        // The element that failed has usually said why on the bus.
        result = runToEnd(pipeline, 1);
        if (result == 0)
            printError("the pipeline ended before it started");
        result = 1;
    }
    else
    {
        result = runToEnd(pipeline, timeoutSeconds);
    }
    // Elements must be back in the NULL state before their last reference goes, which also stops
    // their streaming threads.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const char* inspectName = nullptr;
    guint64 timeoutSeconds = 0;
    int first = 1;
    // Options end at the first word without "--", and the rest is the description. In "--timeout=5
    // fakesrc ! fakesink", first stops at 2 and launch gets the three words from there.
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first)
    {
        const char* option = argv[first];
        // 10 is the length of both "--inspect=" and "--timeout=". "--inspect" as the last word has
        // no name after it and falls through to the unknown option.
        if (strncmp(option, "--inspect=", 10) == 0)
            inspectName = option + 10;
        else if (strcmp(option, "--inspect") == 0 && first + 1 < argc)
            inspectName = argv[++first];
        else if (strncmp(option, "--timeout=", 10) == 0)
            timeoutSeconds = g_ascii_strtoull(option + 10, nullptr, 10);
        else if (strcmp(option, "--help") == 0)
        {
            fputs(USAGE, stdout);
            return 0;
        }
        else
        {
            printError("unknown option %s", option);
            fputs(USAGE, stderr);
            return 1;
        }
    }
    if (!inspectName && first >= argc)
    {
        fputs(USAGE, stderr);
        return 1;
    }

    // Set before GStreamer starts, since the name decides which data folder holds the registry
    // cache.
    Vantrell::Halvern::Core::InfoUtil::instance().setShortApplicationName(DATA_FOLDER_NAME);
    // GStreamer gets only the program name: the arguments are the launcher's and the pipeline's.
    char* gstArguments[] = {argv[0], nullptr};
    Bootstrap::preInit(nullptr, 1, gstArguments);
    // The engine hands GStreamer's messages to its logging profiles, which a developer tool
    // has none of: with GST_DEBUG set they are printed the way gst-launch-1.0 prints them.
    if (g_getenv("GST_DEBUG"))
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    Bootstrap::init(0, nullptr);

    int result;
    if (inspectName)
        result = inspect(inspectName);
    else
        result = launch(std::vector<char*>(argv + first, argv + argc), timeoutSeconds);

    // As the engine host does once its main loop has ended: the encoder's end is final.
    strevane_quit();
    // inspect and launch have released their elements and pipeline by now, so none of them
    // outlives this.
    Bootstrap::deinit();
    fflush(stdout);
    return result;
}
