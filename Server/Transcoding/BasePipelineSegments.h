// The groups of elements every pipeline is built from. A segment owns the elements it adds to
// its pipeline bin, links them with logged (and optionally posted) failures, and takes them
// out of the bin when its last reference goes. Held through AutoPtr by the pipeline owner;
// built on the owner's thread, element lists are guarded by `mutex`.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Topology.h"
#include "Server/Transcoding/TranscodingOptions.h"
#include "Server/Transcoding/VideoOrientation.h"

#include <Poco/Mutex.h>

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class BasePipelineSegment : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.segment")

public:
    // Takes a reference on parent (null is logged and tolerated).
    explicit BasePipelineSegment(GstBin* parent);
    ~BasePipelineSegment() override;

    // A new element of that factory (floating, in no bin), or null. A missing factory is
    // logged and posted on the pipeline's bus, so the owner hears of it instead of waiting.
    GstElement* createElement(const Foundation::String& factoryName);

    // Keeps a reference, adds the element to the parent and brings it to the parent's state;
    // calls onElementAdded unless silent. A null element is logged and skipped.
    virtual void addElement(GstElement* element, bool silent = false);
    // Unlinks, removes and releases every element, then the parent; deletes the segment.
    void deleteInstance() override;
    virtual void onElementAdded(GstElement* element);
    virtual void unlinkElements();
    // Takes one held element back: out of its bin, to NULL, reference dropped.
    virtual void removeElement(GstElement* element);
    virtual void removeElements();

    bool linkElements(GstElement* source, GstElement* sink, bool postError);
    bool linkPads(GstPad* source, GstPad* sink, bool postError);
    // Posts the error (which it frees) on the parent's bus.
    void sendError(GError* error);

    Logging::Tag getLoggingTag() const;
    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    // The error domain of pipeline construction failures.
    static GQuark errorDomain();

protected:
    Poco::Mutex mutex; // guards elements (and srcPad of straight segments)
    GstBin* parent;
    Foundation::List<GstElement*> elements;

private:
    BasePipelineSegment(const BasePipelineSegment&) = delete;
    BasePipelineSegment& operator=(const BasePipelineSegment&) = delete;
};

// A single chain growing from one source pad: each added element is linked behind the last.
class StraightPipelineSegment : public BasePipelineSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.segment")

public:
    // Takes a reference on source, the pad the chain starts from.
    StraightPipelineSegment(GstBin* parent, GstPad* source);

    void addAndLinkElement(GstElement* element);
    // The element and behind it a "capsfilter" with caps (the caller keeps its reference).
    void addAndLinkElementFiltered(GstElement* element, GstCaps* caps);
    // The element behind the element's static pad of that name (new reference), or null.
    static GstElement* getPeerElement(GstElement* element, const Foundation::String& padName);
    // The pad where data enters the chain (new reference), or null.
    GstPad* firstPadReffed();
    // Pushes the event (taken) into the head of the chain; dropped when there is none.
    void pushEvent(GstEvent* event);

    void unlinkElements() override;
    void removeElements() override;

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

    // The end of the chain; read and changed under mutex.
    GstPad* srcPad;
};

// A straight chain that serves one topology branch.
class BranchPipelineSegment : public StraightPipelineSegment
{
public:
    BranchPipelineSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch);
    ~BranchPipelineSegment() override;

    Foundation::AutoPtr<Topology::Branch> branch;

protected:
    // The pixel-aspect rule of the buffer skippers in front of video: the forced ratio, which
    // describes the pictures as shown, else square pixels where the caps name none. Pictures
    // that a quarter turn will show upright get the inverse of the forced ratio.
    static void applyPixelAspect(GstElement* skip, const TranscodingOptions& options,
                                 const VideoOrientation& orientation = VideoOrientation());
    // Appends a "videoflip" that shows the pictures upright; nothing for upright ones. The
    // pictures keep the colorimetry of the stored ones (`caps`, the stored pictures' caps):
    // GStreamer guesses it from the picture height where the caps name none, and a quarter turn
    // would change the guess.
    void addAndLinkOrientationFlip(const VideoOrientation& orientation, GstCaps* caps);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
