// decodebin drops the errors an element posts while decodebin brings it up, also when the
// element then stays (a demuxer that found nothing to play): the pipeline's bus never sees them
// and the pipeline waits for ever. The watch catches such errors on decodebin's own bus and,
// once decodebin has kept the element, hands them on to its owner.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class DecodeBinErrorWatch
{
public:
    // Runs on the GLib main context, no lock of the watch held; the message stays the watch's.
    typedef std::function<void(GstMessage*)> Handler;

    // Takes over the sync handlers of the pipeline's bus and of decodeBin's own bus.
    static std::shared_ptr<DecodeBinErrorWatch> install(GstPipeline* pipeline, GstBin* decodeBin, Handler handler);

    ~DecodeBinErrorWatch();

    DecodeBinErrorWatch(const DecodeBinErrorWatch&) = delete;
    DecodeBinErrorWatch& operator=(const DecodeBinErrorWatch&) = delete;

    // Nothing is handed on once this returns, but a hand-over the main context is running
    // already: its owner waits for a pass of the loop before it goes.
    void detach();

private:
    DecodeBinErrorWatch(GstPipeline* pipeline, GstBin* decodeBin, Handler handler);

    static GstBusSyncReply decodeBinBusHandler(GstBus* bus, GstMessage* message, gpointer data);
    static GstBusSyncReply pipelineBusHandler(GstBus* bus, GstMessage* message, gpointer data);
    static gboolean check(gpointer data);
    // False while an element is still being brought up.
    bool handOver();

    GstBin* const _bin; // lives as long as its bus, which holds the watch
    const Handler _handler;
    GWeakRef _pipeline;
    std::mutex _lock; // guards the two below
    bool _detached;
    std::vector<GstMessage*> _errors; // held back, owned references
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
