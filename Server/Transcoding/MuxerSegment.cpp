/*
 * Joins the branches of one topology muxer to the muxer element a subclass supplies. With two or
 * more branches, each gets a multiqueue lane whose source pad is watched by a probe; otherwise
 * connect links the branch straight in. The probe marks a lane ready when caps pass and tells the
 * subclass of an early end of stream. checkUnblock removes the probes once there are as many lanes
 * as branches and all are ready. connect and the probes run on different threads and share the
 * lane states under padStateMutex.
 */
#include "Server/Transcoding/MuxerSegment.h"

#include "Server/Transcoding/GstUtils.h"

#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

MuxerSegment::MuxerSegment(GstBin* bin, const Foundation::AutoPtr<Topology::Muxer>& muxer)
    : BasePipelineSegment(bin), topologyMuxer(muxer)
{
    if (topologyMuxer && topologyMuxer->branches.size() >= 2)
    {
        GstElement* queue = createElement("multiqueue");
        if (queue)
        {
            addElement(queue, false);
            multiQueue = queue;
            // A lane is full at 10 buffers, 20 MiB (20971520 bytes) or 10 seconds (10000000000
            // ns), whichever comes first. The casts matter because g_object_set is variadic and
            // reads max-size-time as 64 bits.
            g_object_set(queue, "max-size-buffers", guint(10), "max-size-bytes", guint(20971520), "max-size-time",
                         guint64(10000000000ULL), nullptr);
        }
    }
}

MuxerSegment::~MuxerSegment() = default;

void MuxerSegment::connect(GstPad* pad, GstCaps* caps)
{
    Poco::Mutex::ScopedLock lock(padStateMutex);
    // Nothing has to wait for a sibling here, so no state is recorded and no probe installed.
    if (!topologyMuxer || topologyMuxer->branches.size() < 2)
    {
        GstPad* muxerPad = requestMuxerSinkPad(caps);
        linkPads(pad, muxerPad, true);
        if (muxerPad)
            gst_object_unref(muxerPad);
        return;
    }
    if (!multiQueue)
    {
        // No lane can be made: the branch stays unconnected, and the owner hears of it.
        GstElement* owner = pad ? gst_pad_get_parent_element(pad) : nullptr;
        Foundation::String ownerName = owner ? GST_ELEMENT_NAME(owner) : "(null)";
        if (owner)
            gst_object_unref(owner);
        TAVR_ERROR("No multiqueue to connect '%s' through.", ownerName.c_str());
        sendError(g_error_new(errorDomain(), 0, "Couldn't link element '%s' with '%s'.", ownerName.c_str(),
                              "multiqueue"));
        return;
    }
    GstPad* laneSink = nullptr;
    GstPad* laneSource = nullptr;
    GstUtils::requestMultiQueuePads(multiQueue, laneSink, laneSource);
    GstPad* muxerPad = requestMuxerSinkPad(caps);
    // The probe and its state are in place before either end is linked, so the lane's caps cannot
    // slip past unseen. The probe type has no blocking flag: data flows on while the lane is
    // watched. The probe keeps a bare this, so the segment must outlive it.
    if (laneSource)
    {
        PadState state;
        state.pad = laneSource;
        state.probeId = gst_pad_add_probe(laneSource, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &MuxerSegment::_padProbe,
                                          this, nullptr);
        padStates->push_back(state);
    }
    // The downstream link comes first, so that data entering the lane already has a way out.
    linkPads(laneSource, muxerPad, true);
    linkPads(pad, laneSink, true);
    for (GstPad* held : {laneSink, laneSource, muxerPad})
        if (held)
            gst_object_unref(held);
}

GstPadProbeReturn MuxerSegment::_padProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    // An exception must not unwind into GStreamer's C code.
    try
    {
        return static_cast<MuxerSegment*>(self)->padProbe(pad, info);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "Muxer::padProbe", e.what());
    }
    return GST_PAD_PROBE_PASS;
}

GstPadProbeReturn MuxerSegment::padProbe(GstPad* pad, GstPadProbeInfo* info)
{
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM))
        return GST_PAD_PROBE_OK;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    TAVR_DEBUG("Muxer::padProbe got event %s for pad %s", GST_EVENT_TYPE_NAME(event), GST_PAD_NAME(pad));
    // Counts for any lane still watched, even one whose own caps have passed while a sibling's
    // have not.
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    {
        eosBeforeAnyData();
    }
    else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS)
    {
        // Held for as long as the state pointer is used, since it leads into padStates.
        // stateForPad locks again, which the recursive mutex allows.
        Poco::Mutex::ScopedLock lock(padStateMutex);
        PadState* state = stateForPad(pad);
        if (state)
        {
            state->ready = 1;
            checkUnblock();
        }
    }
    return GST_PAD_PROBE_PASS;
}

MuxerSegment::PadState* MuxerSegment::stateForPad(GstPad* pad)
{
    Poco::Mutex::ScopedLock lock(padStateMutex);
    for (PadState& state : padStates)
        if (state.pad == pad)
            return &state;
    TAVR_ERROR("Did not find state for pad!");
    return nullptr;
}

void MuxerSegment::checkUnblock()
{
    // With two branches, caps on the first lane alone return here or at the ready check; caps on
    // the second find both ready and remove both probes.
    if (!topologyMuxer || padStates.size() != topologyMuxer->branches.size())
        return;
    for (const PadState& state : padStates)
        if (!state.ready)
            return;
    bool removed = false;
    for (PadState& state : padStates)
    {
        if (state.probeId)
        {
            gst_pad_remove_probe(state.pad, state.probeId);
            state.probeId = 0;
            removed = true;
        }
    }
    // Caps that pass again later (renegotiation) find nothing left to release.
    if (removed)
        TAVR_DEBUG("Muxer - Unblocking");
}

void MuxerSegment::unlinkElements()
{
    if (!multiQueue)
        return;
    // The pads are collected with a reference each before any is released, because releasing one
    // changes the list being iterated.
    GstIterator* it = gst_element_iterate_pads(multiQueue);
    GValue item = G_VALUE_INIT;
    std::vector<GstPad*> pads;
    bool done = false;
    while (!done)
    {
        switch (gst_iterator_next(it, &item))
        {
        case GST_ITERATOR_OK:
            pads.push_back(GST_PAD(gst_object_ref(g_value_get_object(&item))));
            g_value_reset(&item);
            break;
        case GST_ITERATOR_RESYNC:
            // The iteration starts over after a resync, so pads gathered so far would otherwise
            // appear twice.
            for (GstPad* pad : pads)
                gst_object_unref(pad);
            pads.clear();
            gst_iterator_resync(it);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    for (GstPad* pad : pads)
    {
        GstPad* peer = gst_pad_get_peer(pad);
        if (peer)
        {
            if (GST_PAD_IS_SRC(pad))
                gst_pad_unlink(pad, peer);
            else
                gst_pad_unlink(peer, pad);
            gst_object_unref(peer);
        }
        // Only request pads go back; the source pads leave with their sink pads.
        if (GST_PAD_IS_SINK(pad))
            gst_element_release_request_pad(multiQueue, pad);
        gst_object_unref(pad);
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
