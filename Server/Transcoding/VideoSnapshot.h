// Grabs the decoded frame at a time of one media file for the seek preview: the first request
// builds and prerolls a small pipeline, later ones seek it. Created by VideoSnapshot::create,
// shared through AutoPtr; requests come from any caller thread, answers arrive on GStreamer
// threads through the Delegate. The last release tears the pipeline down on a worker.
#pragma once

#include "Server/Core/LoggingTag.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Image.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoSnapshot : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // Called on GStreamer threads with the snapshot's lock held: hand results to your own
    // thread, and do not call back into the snapshot from here.
    class Delegate
    {
    public:
        // The image is valid only during the call.
        virtual void onVideoSnapshotAvailable(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image,
                                              double seconds, int aspectNumerator, int aspectDenominator) = 0;
        virtual void onVideoSnapshotError(Foundation::AutoPtr<VideoSnapshot> snapshot,
                                          const Foundation::String& message) = 0;
        // The wanted time lies past the end.
        virtual void onVideoSnapshotEOS(Foundation::AutoPtr<VideoSnapshot> snapshot) = 0;

    protected:
        ~Delegate() = default;
    };

    // Builds nothing yet. The delegate must outlive the snapshot.
    static Foundation::AutoPtr<VideoSnapshot> create(Delegate* delegate, const Foundation::String& path,
                                                     bool accurate, bool fixAspectRatio, Image::Format format);

    // The request in progress will not be answered.
    virtual void cancel() = 0;
    // Asks for the frame at that time; the answer comes through the delegate.
    virtual void getSnapshot(double seconds) = 0;
    virtual void setLoggingTag(const Logging::Tag& tag) = 0;

protected:
    ~VideoSnapshot() override = default;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
