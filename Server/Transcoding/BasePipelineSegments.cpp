/*
 * Builds chains of GStreamer elements inside a pipeline bin and takes them apart again. Elements
 * enter through addElement(), which keeps a reference of the segment's own beside the bin's, so
 * they outlive their removal from the bin. A straight chain grows by moving srcPad: each new
 * element is linked behind it, and srcPad then becomes the new output. Failures to create or link
 * elements are logged and can travel as error messages on the parent's bus. Tear-down starts in
 * deleteInstance() and runs in a fixed order: unlink, remove, drop the parent.
 */
#include "Server/Transcoding/BasePipelineSegments.h"

#include "Server/Transcoding/ElementStandIns.h"
#include "Server/Transcoding/GstUtils.h"

#include <gst/video/video.h>

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

const char* elementName(GstElement* element)
{
    return element ? GST_ELEMENT_NAME(element) : "(null)";
}

// The name of a pad's parent element, for log lines and errors.
Foundation::String parentName(GstPad* pad)
{
    GstObject* owner = gst_pad_get_parent(pad);
    if (!owner)
        return "(null)";
    Foundation::String name = GST_OBJECT_NAME(owner);
    gst_object_unref(owner);
    return name;
}

} // namespace

// --- BasePipelineSegment

BasePipelineSegment::BasePipelineSegment(GstBin* bin) : parent(bin)
{
    if (parent)
        gst_object_ref(parent);
    else
        TAVR_WARNING("Parent can't be NULL!");
}

BasePipelineSegment::~BasePipelineSegment() = default;

GQuark BasePipelineSegment::errorDomain()
{
    return g_quark_from_static_string("Decoder");
}

// Asks the GStreamer factories first and ElementStandIns only when they give nothing. A null
// result has already been logged and posted, so callers need no report of their own.
GstElement* BasePipelineSegment::createElement(const Foundation::String& factoryName)
{
    GstElement* element = gst_element_factory_make(factoryName.c_str(), nullptr);
    if (!element)
        element = ElementStandIns::create(factoryName);
    if (!element)
    {
        TAVR_ERROR("Couldn't create element '%s'.", factoryName.c_str());
        sendError(g_error_new(errorDomain(), 0, "Couldn't create element '%s'.", factoryName.c_str()));
    }
    return element;
}

// The mutex has to be recursive, as Poco::Mutex is: the addAndLink methods already hold it when
// they come here.
void BasePipelineSegment::addElement(GstElement* element, bool silent)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (!element)
    {
        TAVR_WARNING("Not adding a null element");
        return;
    }
    // Turns the floating reference of a new element into the segment's own; gst_bin_add then takes
    // another for the bin. Without the first, leaving the bin could destroy an element the list
    // still points at.
    elements->push_back(GST_ELEMENT(gst_object_ref_sink(element)));
    if (parent)
    {
        gst_bin_add(parent, element);
        // A new element starts in the NULL state and would stay there, handling no data, if the
        // bin is already playing.
        gst_element_sync_state_with_parent(element);
    }
    if (!silent)
        onElementAdded(element);
}

// The tear-down sits here because virtual calls made in the base destructor would no longer reach
// the overrides of derived segments. Unlinking comes first, as it finds the neighbours through the
// list that removeElements() empties. The parent goes last, since sendError() and the log tag
// depend on it.
void BasePipelineSegment::deleteInstance()
{
    unlinkElements();
    removeElements();
    if (parent)
    {
        gst_object_unref(parent);
        parent = nullptr;
    }
    Foundation::RefCountedObjectWithDeleteEvent::deleteInstance();
}

void BasePipelineSegment::onElementAdded(GstElement*) {}

void BasePipelineSegment::unlinkElements() {}

// The bin's reference goes with gst_bin_remove, so the one from addElement() must last until the
// element has reached NULL, the state GStreamer requires before disposal. An element that is not
// in the list is left alone.
void BasePipelineSegment::removeElement(GstElement* element)
{
    if (!element || !elements.contains(element))
        return;
    elements->remove(element);
    // A state change of the bin running meanwhile may already hold the element and would set
    // it playing again after our stop, and then drop the last reference; locked, it is left out.
    gst_element_set_locked_state(element, TRUE);
    GstObject* bin = gst_object_get_parent(GST_OBJECT(element));
    if (bin)
    {
        gst_bin_remove(GST_BIN(bin), element);
        gst_object_unref(bin);
    }
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
}

// Works in passes over a copy of the list: all elements leave the bin, then all are stopped, then
// all are released. For A, B, C the first two passes run C, B, A.
void BasePipelineSegment::removeElements()
{
    if (elements.empty())
        return;
    std::vector<GstElement*> held(elements.begin(), elements.end());
    for (auto it = held.rbegin(); it != held.rend(); ++it)
    {
        // Left out of a state change of the bin that runs meanwhile, as in removeElement().
        gst_element_set_locked_state(*it, TRUE);
        GstObject* bin = gst_object_get_parent(GST_OBJECT(*it));
        if (bin)
        {
            gst_bin_remove(GST_BIN(bin), *it);
            gst_object_unref(bin);
        }
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        gst_element_set_state(*it, GST_STATE_NULL);
    for (GstElement* element : held)
        gst_object_unref(element);
    elements->clear();
}

bool BasePipelineSegment::linkElements(GstElement* source, GstElement* sink, bool postError)
{
    if (source && sink && gst_element_link(source, sink))
    {
        TAVR_LOG("Linking element '%s' with '%s' succeeded.", elementName(source), elementName(sink));
        return true;
    }
    TAVR_ERROR("Linking element '%s' with '%s' failed.", elementName(source), elementName(sink));
    if (postError)
        sendError(g_error_new(errorDomain(), 0, "Couldn't link element '%s' with '%s'.", elementName(source),
                              elementName(sink)));
    return false;
}

// A null pad is logged without a bus message; when it stems from a failed createElement(), that
// call has already posted one.
bool BasePipelineSegment::linkPads(GstPad* source, GstPad* sink, bool postError)
{
    if (!source || !sink)
    {
        TAVR_ERROR("Trying to link a null pad");
        return false;
    }
    const Foundation::String sourceName = parentName(source);
    const Foundation::String sinkName = parentName(sink);
    GstPadLinkReturn result = gst_pad_link(source, sink);
    if (result == GST_PAD_LINK_OK)
    {
        TAVR_LOG("Linking element '%s' with '%s' succeeded.", sourceName.c_str(), sinkName.c_str());
        return true;
    }
    GstCaps* sourceCaps = gst_pad_query_caps(source, nullptr);
    GstCaps* sinkCaps = gst_pad_query_caps(sink, nullptr);
    gchar* sourceText = sourceCaps ? gst_caps_to_string(sourceCaps) : g_strdup("(null)");
    gchar* sinkText = sinkCaps ? gst_caps_to_string(sinkCaps) : g_strdup("(null)");
    TAVR_ERROR("Linking element '%s' with '%s' failed (%i).\nCouldn't link caps '%s'\nwith '%s'.", sourceName.c_str(),
               sinkName.c_str(), int(result), sourceText, sinkText);
    if (postError)
        sendError(g_error_new(errorDomain(), 0, "Couldn't link element '%s' with '%s'.", sourceName.c_str(),
                              sinkName.c_str()));
    g_free(sourceText);
    g_free(sinkText);
    if (sourceCaps)
        gst_caps_unref(sourceCaps);
    if (sinkCaps)
        gst_caps_unref(sinkCaps);
    // A second attempt, as a link can succeed once a peer has settled its caps.
    gst_pad_link(source, sink);
    return false;
}

// gst_message_new_error copies the error, so the caller's one is freed here in either case.
// gst_bus_post takes over the message; without a bus it has to be released by hand.
void BasePipelineSegment::sendError(GError* error)
{
    GstMessage* message = gst_message_new_error(nullptr, error, nullptr);
    g_error_free(error);
    GstBus* bus = parent ? gst_element_get_bus(GST_ELEMENT(parent)) : nullptr;
    if (!bus)
    {
        gst_message_unref(message);
        return;
    }
    gst_bus_post(bus, message);
    gst_object_unref(bus);
}

Logging::Tag BasePipelineSegment::getLoggingTag() const
{
    if (!parent)
        return Logging::Tag();
    return GstUtils::getLoggingTag(GST_OBJECT(parent));
}

// --- StraightPipelineSegment

StraightPipelineSegment::StraightPipelineSegment(GstBin* bin, GstPad* source)
    : BasePipelineSegment(bin), srcPad(source ? GST_PAD(gst_object_ref(source)) : nullptr)
{
}

// Starting from A.src, adding B links A.src to B.sink and leaves srcPad at B.src. A null element,
// or one without a static src pad, leaves srcPad null, so a later addition cannot be linked.
// onElementAdded() runs before the link is made.
void StraightPipelineSegment::addAndLinkElement(GstElement* element)
{
    Poco::Mutex::ScopedLock lock(mutex);
    addElement(element, false);
    GstPad* sink = element ? gst_element_get_static_pad(element, "sink") : nullptr;
    linkPads(srcPad, sink, true);
    if (sink)
        gst_object_unref(sink);
    if (srcPad)
        gst_object_unref(srcPad);
    srcPad = element ? gst_element_get_static_pad(element, "src") : nullptr;
}

// Starting from A.src, adding B links A.src to B.sink and B.src to the filter, and leaves srcPad
// at the filter's output. B is added silently so that its onElementAdded() comes after the
// linking, unlike in addAndLinkElement().
void StraightPipelineSegment::addAndLinkElementFiltered(GstElement* element, GstCaps* caps)
{
    Poco::Mutex::ScopedLock lock(mutex);
    addElement(element, true);
    GstElement* filter = createElement("capsfilter");
    if (filter)
    {
        addElement(filter, false);
        // Set before the pads are linked, so that linking already sees the restriction. The filter
        // takes its own reference to the caps.
        g_object_set(filter, "caps", caps, nullptr);
    }
    GstPad* sink = element ? gst_element_get_static_pad(element, "sink") : nullptr;
    GstPad* source = element ? gst_element_get_static_pad(element, "src") : nullptr;
    GstPad* filterSink = filter ? gst_element_get_static_pad(filter, "sink") : nullptr;
    linkPads(srcPad, sink, true);
    linkPads(source, filterSink, true);
    if (element)
        onElementAdded(element);
    for (GstPad* pad : {sink, source, filterSink})
        if (pad)
            gst_object_unref(pad);
    if (srcPad)
        gst_object_unref(srcPad);
    srcPad = filter ? gst_element_get_static_pad(filter, "src") : nullptr;
}

GstElement* StraightPipelineSegment::getPeerElement(GstElement* element, const Foundation::String& padName)
{
    if (!element)
        return nullptr;
    GstPad* pad = gst_element_get_static_pad(element, padName.c_str());
    if (!pad)
        return nullptr;
    GstElement* peerElement = nullptr;
    GstPad* peer = gst_pad_get_peer(pad);
    if (peer)
    {
        peerElement = gst_pad_get_parent_element(peer);
        gst_object_unref(peer);
    }
    gst_object_unref(pad);
    return peerElement;
}

GstPad* StraightPipelineSegment::firstPadReffed()
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (!elements.empty())
        return elements->front() ? gst_element_get_static_pad(elements->front(), "sink") : nullptr;
    // Before anything is added, srcPad is still the constructor's pad. The sink pad of the element
    // it feeds then serves as the head.
    if (!srcPad)
        return nullptr;
    GstPad* peer = gst_pad_get_peer(srcPad);
    if (!peer)
        return nullptr;
    GstPad* head = nullptr;
    GstElement* owner = gst_pad_get_parent_element(peer);
    if (owner)
    {
        head = gst_element_get_static_pad(owner, "sink");
        gst_object_unref(owner);
    }
    gst_object_unref(peer);
    return head;
}

// A downstream event has to leave a source pad, so it is pushed from the pad that feeds the head.
// The mutex is held while the head is looked up but not while the event travels, as a push can
// block.
void StraightPipelineSegment::pushEvent(GstEvent* event)
{
    GstPad* head = firstPadReffed();
    GstPad* peer = head ? gst_pad_get_peer(head) : nullptr;
    if (peer)
    {
        gst_pad_push_event(peer, event);
        gst_object_unref(peer);
    }
    else
    {
        gst_event_unref(event);
    }
    if (head)
        gst_object_unref(head);
}

// Cuts the outer links first, to the feeder of the first element and the receiver of the last,
// then the inner ones. For A, B, C the loop parts A from B and B from C.
void StraightPipelineSegment::unlinkElements()
{
    if (elements.empty())
        return;
    GstElement* first = elements->front();
    GstElement* last = elements->back();
    if (GstElement* feeder = getPeerElement(first, "sink"))
    {
        gst_element_unlink(feeder, first);
        gst_object_unref(feeder);
    }
    if (GstElement* fed = getPeerElement(last, "src"))
    {
        gst_element_unlink(last, fed);
        gst_object_unref(fed);
    }
    GstElement* previous = nullptr;
    for (GstElement* element : elements)
    {
        if (previous && element)
            gst_element_unlink(previous, element);
        previous = element;
    }
}

// The chain holds a reference on its end pad as well, which has to go before the base class
// releases the elements. Setting null lets a repeated call skip it.
void StraightPipelineSegment::removeElements()
{
    if (srcPad)
    {
        gst_object_unref(srcPad);
        srcPad = nullptr;
    }
    BasePipelineSegment::removeElements();
}

// --- BranchPipelineSegment

BranchPipelineSegment::BranchPipelineSegment(GstBin* bin, GstPad* source,
                                             const Foundation::AutoPtr<Topology::Branch>& servedBranch)
    : StraightPipelineSegment(bin, source), branch(servedBranch)
{
}

BranchPipelineSegment::~BranchPipelineSegment() = default;

// A quarter turn exchanges width and height, and the shape of a pixel with them. A forced 4:3 is
// therefore set as 3:4 on pictures still to be turned. A zero or negative term means that no ratio
// is forced.
void BranchPipelineSegment::applyPixelAspect(GstElement* skip, const TranscodingOptions& options,
                                             const VideoOrientation& orientation)
{
    if (!skip)
        return;
    const TranscodingOptions::Fraction& ratio = options.pixelAspectRatio;
    if (ratio.numerator > 0 && ratio.denominator > 0)
    {
        // The turn that follows trades the terms again.
        if (orientation.swapsSides())
            g_object_set(skip, "pixel-aspect-ratio-override", ratio.denominator, ratio.numerator, nullptr);
        else
            g_object_set(skip, "pixel-aspect-ratio-override", ratio.numerator, ratio.denominator, nullptr);
    }
    else
        g_object_set(skip, "fix-pixel-aspect-ratio", TRUE, nullptr);
}

void BranchPipelineSegment::addAndLinkOrientationFlip(const VideoOrientation& orientation, GstCaps* caps)
{
    if (orientation.upright())
        return;
    GstElement* flip = createElement("videoflip");
    if (flip)
        g_object_set(flip, "video-direction", orientation.method(), nullptr);
    TAVR_INFO("Turning video upright (%s)", orientation.tag().c_str());
    GstVideoInfo stored;
    gchar* colorimetry = caps && gst_video_info_from_caps(&stored, caps)
                             ? gst_video_colorimetry_to_string(&GST_VIDEO_INFO_COLORIMETRY(&stored))
                             : nullptr;
    // Turns that keep the sides keep the height, so they need no filter. A quarter turn makes
    // 360x640 out of 640x360, and a guess from 640 lines can differ from one from 360. Without
    // usable caps the flip is linked unfiltered.
    if (colorimetry && orientation.swapsSides())
    {
        GstCaps* kept = gst_caps_new_simple("video/x-raw", "colorimetry", G_TYPE_STRING, colorimetry, nullptr);
        addAndLinkElementFiltered(flip, kept);
        gst_caps_unref(kept);
    }
    else
        addAndLinkElement(flip);
    g_free(colorimetry);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
