// The segment-access manager: per session, the shared accesses of blocking segments still
// alive, newest first. Segments come from the transcoding service (or another source given at
// construction), asked without the manager's lock. Any thread; removal runs on the default
// RunLoop.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/SegmentMultiAccess.h"
#include "Server/Transcoding/SegmentMultiAccessManager.h"

#include <Poco/Mutex.h>

#include <functional>
#include <list>
#include <map>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentMultiAccessManagerImpl : public SegmentMultiAccessManager
{
    TAVR_DECLARE_LOGGING("transcoding.request.multiAccess")

public:
    // Gives the segment of a session's playlist (session id, playlist name, index, user agent).
    typedef std::function<Foundation::AutoPtr<Segment>(const Foundation::String&, const Foundation::String&, int,
                                                       const Foundation::String&)>
        SegmentSource;

    // Segments from the transcoding service.
    SegmentMultiAccessManagerImpl();
    explicit SegmentMultiAccessManagerImpl(SegmentSource source);
    ~SegmentMultiAccessManagerImpl() override;

    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId, const Foundation::String& playlistName,
                                            int index, Poco::UInt64& offset, const Foundation::String& userAgent,
                                            std::unique_ptr<SegmentAdapterDestroyer>& destroyer) override;

    // The segment's delete event: drops the access on the default RunLoop.
    void onSegmentDeleted(const void* sender, const Foundation::String& sessionId,
                          const Foundation::AutoPtr<SegmentMultiAccess>& access);
    void removeMultiAccess(const Foundation::String& sessionId, const Foundation::AutoPtr<SegmentMultiAccess>& access);

    // Accesses held for the session (tests and diagnostics).
    size_t accessCount(const Foundation::String& sessionId) const;

private:
    // An adapter of a segment the session already shares, or empty; _mutex held.
    Foundation::AutoPtr<Segment> adapterOfSharedSegment(const Foundation::String& sessionId,
                                                        const Foundation::String& playlistName, int index,
                                                        Poco::UInt64 offset,
                                                        std::unique_ptr<SegmentAdapterDestroyer>& destroyer);

    SegmentMultiAccessManagerImpl(const SegmentMultiAccessManagerImpl&) = delete;
    SegmentMultiAccessManagerImpl& operator=(const SegmentMultiAccessManagerImpl&) = delete;

    const SegmentSource _source;
    mutable Poco::FastMutex _mutex; // guards _accesses
    std::map<Foundation::String, std::list<Foundation::AutoPtr<SegmentMultiAccess>>> _accesses;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
