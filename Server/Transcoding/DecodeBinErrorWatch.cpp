#include "Server/Transcoding/DecodeBinErrorWatch.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// How soon, and how often while it is still being brought up, an element whose error decodebin
// held back is looked at again.
const guint CHECK_MS = 100;

// The error decodebin is handling on this thread, and whether it went on to the pipeline's bus:
// both happen on the posting thread, within the decodebin bus handler.
thread_local GstMessage* errorInDecodeBin = nullptr;
thread_local bool errorForwarded = false;

typedef std::shared_ptr<DecodeBinErrorWatch> Shared;

void deleteShared(gpointer data)
{
    delete static_cast<Shared*>(data);
}

} // namespace

std::shared_ptr<DecodeBinErrorWatch> DecodeBinErrorWatch::install(GstPipeline* pipeline, GstBin* decodeBin,
                                                                  Handler handler)
{
    Shared watch(new DecodeBinErrorWatch(pipeline, decodeBin, std::move(handler)));
    GstBus* pipelineBus = gst_pipeline_get_bus(pipeline);
    gst_bus_set_sync_handler(pipelineBus, &DecodeBinErrorWatch::pipelineBusHandler, nullptr, nullptr);
    gst_object_unref(pipelineBus);
    // Takes the place of the bin's own handler, which only hands the message to the bin.
    gst_bus_set_sync_handler(decodeBin->child_bus, &DecodeBinErrorWatch::decodeBinBusHandler, new Shared(watch),
                             &deleteShared);
    return watch;
}

DecodeBinErrorWatch::DecodeBinErrorWatch(GstPipeline* pipeline, GstBin* decodeBin, Handler handler)
    : _bin(decodeBin), _handler(std::move(handler)), _detached(false)
{
    g_weak_ref_init(&_pipeline, pipeline);
}

DecodeBinErrorWatch::~DecodeBinErrorWatch()
{
    for (GstMessage* message : _errors)
        gst_message_unref(message);
    g_weak_ref_clear(&_pipeline);
}

void DecodeBinErrorWatch::detach()
{
    std::lock_guard<std::mutex> guard(_lock);
    _detached = true;
}

GstBusSyncReply DecodeBinErrorWatch::pipelineBusHandler(GstBus*, GstMessage* message, gpointer)
{
    if (message == errorInDecodeBin)
        errorForwarded = true;
    return GST_BUS_PASS;
}

GstBusSyncReply DecodeBinErrorWatch::decodeBinBusHandler(GstBus*, GstMessage* message, gpointer data)
{
    const Shared& watch = *static_cast<Shared*>(data);
    const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (error)
    {
        gst_message_ref(message);
        errorInDecodeBin = message;
        errorForwarded = false;
    }
    GstBinClass* binClass = GST_BIN_GET_CLASS(watch->_bin);
    if (binClass->handle_message)
        binClass->handle_message(watch->_bin, message);
    else
        gst_message_unref(message);
    if (!error)
        return GST_BUS_DROP;

    errorInDecodeBin = nullptr;
    std::lock_guard<std::mutex> guard(watch->_lock);
    if (errorForwarded || watch->_detached)
    {
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
    watch->_errors.push_back(message);
    // Whether the element stays is known once decodebin is done bringing it up.
    g_timeout_add_full(G_PRIORITY_DEFAULT, CHECK_MS, &DecodeBinErrorWatch::check, new Shared(watch), &deleteShared);
    return GST_BUS_DROP;
}

gboolean DecodeBinErrorWatch::check(gpointer data)
{
    return (*static_cast<Shared*>(data))->handOver() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

bool DecodeBinErrorWatch::handOver()
{
    std::vector<GstMessage*> checked;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_detached)
            return true;
        checked.swap(_errors);
    }
    GstObject* pipeline = static_cast<GstObject*>(g_weak_ref_get(&_pipeline));
    std::vector<GstMessage*> kept;
    for (GstMessage* message : checked)
    {
        GstObject* origin = GST_MESSAGE_SRC(message);
        GstElement* element = origin && GST_IS_ELEMENT(origin) ? GST_ELEMENT(origin) : nullptr;
        const bool inBin = pipeline && element && gst_object_has_as_ancestor(origin, pipeline);
        GstState state = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        if (inBin)
            gst_element_get_state(element, &state, &pending, 0);
        if (inBin && pending != GST_STATE_VOID_PENDING)
        {
            // Still being brought up: decodebin has not decided yet.
            kept.push_back(message);
            continue;
        }
        // The error of an element decodebin kept is the pipeline's; a refused element was
        // only one it tried.
        if (inBin && state >= GST_STATE_PAUSED)
            _handler(message);
        gst_message_unref(message);
    }
    if (pipeline)
        gst_object_unref(pipeline);
    if (kept.empty())
        return true;
    std::lock_guard<std::mutex> guard(_lock);
    _errors.insert(_errors.end(), kept.begin(), kept.end());
    return _detached;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
