#include "Server/Transcoding/DeferredDeletion.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/Event.h>

#include <glib.h>

#include <exception>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

class DeletionLog
{
    TAVR_DECLARE_LOGGING("transcoding.transcoder")

public:
    static void error(const char* what) { TAVR_STATIC_ERROR("Unexpected exception in deferred deletion: %s", what); }
};

// How often a waiting deletion looks whether the main loop is still being run.
const long WAIT_SLICE_MS = 20;

gboolean setEvent(gpointer data)
{
    (*static_cast<std::shared_ptr<Poco::Event>*>(data))->set();
    return G_SOURCE_REMOVE;
}

void deleteEventHandle(gpointer data)
{
    delete static_cast<std::shared_ptr<Poco::Event>*>(data);
}

void removeSourcesNow(void* sourceUserData)
{
    while (g_source_remove_by_user_data(sourceUserData))
    {
    }
}

struct Removal
{
    explicit Removal(void* userData)
        : userData(userData)
        , done(Poco::Event::EVENT_MANUALRESET)
    {
    }

    void* userData;
    Poco::Event done;
};

gboolean removeOnLoop(gpointer data)
{
    const std::shared_ptr<Removal>& removal = *static_cast<std::shared_ptr<Removal>*>(data);
    removeSourcesNow(removal->userData);
    removal->done.set();
    return G_SOURCE_REMOVE;
}

void deleteRemoval(gpointer data)
{
    delete static_cast<std::shared_ptr<Removal>*>(data);
}

bool mainContextIsIdle(GMainContext* context)
{
    // Acquiring succeeds only when no thread is running (iterating) the context.
    if (!g_main_context_acquire(context))
        return false;
    g_main_context_release(context);
    return true;
}

} // namespace

void DeferredDeletion::removeSources(void* sourceUserData)
{
    // A source found by its user data is not referenced: a dispatch that ends it (a bus watch
    // answering FALSE) frees it at once. Only the thread that runs the context removes safely.
    GMainContext* context = g_main_context_default();
    if (g_main_context_acquire(context))
    {
        removeSourcesNow(sourceUserData);
        g_main_context_release(context);
        return;
    }
    std::shared_ptr<Removal> removal = std::make_shared<Removal>(sourceUserData);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, &removeOnLoop, new std::shared_ptr<Removal>(removal), &deleteRemoval);
    g_source_attach(source, context);
    while (!removal->done.tryWait(WAIT_SLICE_MS))
    {
        if (g_main_context_acquire(context))
        {
            // The loop stopped before it got to the removal.
            removeSourcesNow(sourceUserData);
            g_main_context_release(context);
            break;
        }
    }
    g_source_destroy(source);
    g_source_unref(source);
}

void DeferredDeletion::waitForMainLoopPass()
{
    GMainContext* context = g_main_context_default();
    if (mainContextIsIdle(context))
        return;
    std::shared_ptr<Poco::Event> passed = std::make_shared<Poco::Event>(Poco::Event::EVENT_AUTORESET);
    GSource* source = g_timeout_source_new(0);
    g_source_set_callback(source, &setEvent, new std::shared_ptr<Poco::Event>(passed), &deleteEventHandle);
    g_source_attach(source, context);
    while (!passed->tryWait(WAIT_SLICE_MS))
    {
        if (mainContextIsIdle(context))
            break;
    }
    g_source_destroy(source);
    g_source_unref(source);
}

void DeferredDeletion::schedule(void* sourceUserData, std::function<void()> destroy)
{
    Foundation::AsyncExecutor::defaultExecutor().run([sourceUserData, destroy]() {
        try
        {
            removeSources(sourceUserData);
            waitForMainLoopPass();
            destroy();
        }
        catch (const std::exception& e)
        {
            DeletionLog::error(e.what());
        }
    });
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
