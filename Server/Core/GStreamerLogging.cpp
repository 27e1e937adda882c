/*
 * Feeds GStreamer's debug messages into the logging categories named "gst." plus the GStreamer
 * name, with a tag taken from the object concerned. Messages reach debug() on the thread that
 * raised them; in a pool job, those without a tag of their own borrow the one remembered for that
 * thread. Wrappers around the worker functions of the task and bin pools mark the thread and clear
 * its tag before and after each job. The first init step adds the listener and log function, the
 * second swaps the worker functions.
 */
#include "Server/Core/GStreamerLogging.h"

#include "Server/Core/GStreamerLogginProfileSinkListener.h"
#include "Server/Core/GstLoggingTag.h"
#include "Server/Core/LoggingCategory.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/LoggingProfilesSink.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::String;

namespace {

// Runs when a remembered tag is replaced and when its thread ends. The cast is needed because
// deleting through a void pointer would not run the destructor.
void deleteLoggingTag(gpointer tag)
{
    delete static_cast<Tag*>(tag);
}

// The tag the current thread remembers while it runs a GStreamer pool job, and whether it
// runs one.
GPrivate loggingTagKey = G_PRIVATE_INIT(deleteLoggingTag);
// Holds a plain number as a flag, not an allocation, so it has no destroy function.
GPrivate useLoggingTagKey = G_PRIVATE_INIT(nullptr);

GFunc originalTaskPoolFunc = nullptr;
GFunc originalBinPoolFunc = nullptr;

// The job GStreamer's default task pool hands its worker function: the task function and
// its data (a GstTask).
struct TaskData
{
    // The job is read through a cast, so the order and types of these fields must match
    // GStreamer's own structure.
    GstTaskPoolFunction func;
    gpointer user_data;
};

// The instance test must come first, as the GStreamer type macros read the object's class.
bool isElementOrPad(gpointer object)
{
    return isGObjectInstance(object) && (GST_IS_ELEMENT(object) || GST_IS_PAD(object));
}

void rememberTag(const Tag& tag)
{
    g_private_replace(&loggingTagKey, new Tag(tag));
}

void forgetTag()
{
    g_private_replace(&loggingTagKey, nullptr);
}

void debug(GstDebugCategory* gstCategory, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
           GObject* object, GstDebugMessage* message, gpointer)
{
    // Nothing may escape into GStreamer.
    try
    {
        // Tags are remembered only inside pool jobs, because on other threads nothing would clear
        // them afterwards.
        const bool useTags = g_private_get(&useLoggingTagKey) != nullptr;
        // GStreamer leaves this check to the log function. Higher levels are more detailed, so
        // with a threshold of 3 a message of level 5 stops here.
        if (level > gst_debug_category_get_threshold(gstCategory))
        {
            // Not wanted, but it may name the pipeline this pool job works for.
            if (useTags && !g_private_get(&loggingTagKey) && isElementOrPad(object))
            {
                bool found = false;
                const Tag tag = getGstObjectLoggingTag(object, &found);
                if (found)
                    rememberTag(tag);
            }
            return;
        }

        Category* category =
            CategoryManager::instance().getCategory(String("gst.") + gst_debug_category_get_name(gstCategory));
        bool found = false;
        Tag tag;
        if (object && isGObjectInstance(object))
            tag = getGstObjectLoggingTag(object, &found);
        // The message's own tag wins and becomes the remembered one; only a message without one
        // takes the earlier tag.
        if (useTags)
        {
            if (found)
                rememberTag(tag);
            else if (const Tag* remembered = static_cast<const Tag*>(g_private_get(&loggingTagKey)))
                tag = *remembered;
        }

        const gchar* text = gst_debug_message_get(message);
        if (!text)
            return;
        category->log(Message::withString(Message::Priority(level), file ? file : "", line, function ? function : "",
                                          String(), object, tag, text));
    }
    catch (...)
    {
        // Goes to stderr because the logging itself may be what failed.
        std::fputs("Unexpected exception caught while logging a GStreamer message.\n", stderr);
    }
}

void g_log_handler(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer)
{
    // GStreamer warns about samples in a way that is harmless here, and often.
    if (message && std::strstr(message, "GstSample"))
        return;
    const gchar* name = domain ? domain : g_get_prgname();
    std::fprintf(stderr, "\n%s-Critical: %s\n", name ? name : "default", message ? message : "");
}

void taskPoolFunc(gpointer data, gpointer poolData)
{
    // Pool threads are reused, so a tag left by an earlier job would otherwise label this one.
    forgetTag();
    g_private_set(&useLoggingTagKey, GINT_TO_POINTER(1));
    const TaskData* job = static_cast<const TaskData*>(data);
    if (job && isGObjectInstance(job->user_data) && GST_IS_TASK(job->user_data))
    {
        // The task's data is often the pad or element it works for, so the tag can be known before
        // the job logs its first message.
        gpointer target = GST_TASK_CAST(job->user_data)->user_data;
        if (isElementOrPad(target))
        {
            bool found = false;
            const Tag tag = getGstObjectLoggingTag(target, &found);
            if (found)
                rememberTag(tag);
        }
    }
    originalTaskPoolFunc(data, poolData);
    forgetTag();
    g_private_set(&useLoggingTagKey, nullptr);
}

// The job's data is not examined here; the tag comes from the first message in the job whose
// object has one.
void binPoolFunc(gpointer data, gpointer poolData)
{
    forgetTag();
    g_private_set(&useLoggingTagKey, GINT_TO_POINTER(1));
    originalBinPoolFunc(data, poolData);
    forgetTag();
    g_private_set(&useLoggingTagKey, nullptr);
}

// Body for a task that is created only to make the default pool exist and is never started.
void noTask(gpointer) {}

} // namespace

void initGStreamerLoggingPre(LoggingProfilesSink* sink)
{
    GStreamerLogginProfileSinkListener* listener = new GStreamerLogginProfileSinkListener();
    if (sink)
        sink->registerListener(listener);
    // Gives up this function's own reference; the destructor is protected, so the listener cannot
    // be deleted directly.
    listener->release();
    gst_debug_add_log_function(debug, nullptr, nullptr);
}

void initGStreamerLoggingPost(LoggingProfilesSink*)
{
    const GLogLevelFlags levels = GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL);
    g_log_set_handler("GLib", levels, g_log_handler, nullptr);
    g_log_set_handler("GStreamer", levels, g_log_handler, nullptr);
    // A null domain covers messages logged without any domain.
    g_log_set_handler(nullptr, levels, g_log_handler, nullptr);

    GstTaskClass* taskClass = static_cast<GstTaskClass*>(g_type_class_ref(GST_TYPE_TASK));
    // The default task pool is made with the first task.
    if (!taskClass->pool)
        gst_object_unref(gst_task_new(noTask, nullptr, nullptr));
    GThreadPool* taskPool = taskClass->pool ? taskClass->pool->pool : nullptr;
    // The comparison makes a repeated call harmless: storing the wrapper as its own original would
    // make it call itself without end.
    if (taskPool && taskPool->func != taskPoolFunc)
    {
        // The original is saved before the swap, since a pool thread may enter the wrapper as soon
        // as it is installed.
        originalTaskPoolFunc = taskPool->func;
        taskPool->func = taskPoolFunc;
    }
    g_type_class_unref(taskClass);

    GstBinClass* binClass = static_cast<GstBinClass*>(g_type_class_ref(GST_TYPE_BIN));
    GThreadPool* binPool = binClass->pool;
    // The bin class may have no pool, in which case nothing is wrapped.
    if (binPool && binPool->func != binPoolFunc)
    {
        originalBinPoolFunc = binPool->func;
        binPool->func = binPoolFunc;
    }
    g_type_class_unref(binClass);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
