/*
 * Lets several readers share one blocking segment, while other segments pass straight through. A
 * request first tries the accesses listed for its session; failing that, it asks the source
 * without the lock, looks again under the lock, and then lists a new access and makes its first
 * adapter. When the segment's delete event fires, the access leaves the list later, on the default
 * RunLoop. The lists are read and changed under _mutex.
 */
#include "Server/Transcoding/SegmentMultiAccessManagerImpl.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

Foundation::SingletonHolder<SegmentMultiAccessManagerImpl> managerHolder;

} // namespace

SegmentMultiAccessManager* SegmentMultiAccessManager::instance()
{
    return managerHolder.get();
}

// The transcoding service is looked up at each request, not here, so building the manager does not
// need it yet.
SegmentMultiAccessManagerImpl::SegmentMultiAccessManagerImpl()
    : _source([](const String& sessionId, const String& playlistName, int index, const String& userAgent) {
        return TranscodingManager::instance().getSegment(sessionId, playlistName, index, userAgent);
    })
{
}

SegmentMultiAccessManagerImpl::SegmentMultiAccessManagerImpl(SegmentSource source)
    : _source(std::move(source))
{
}

SegmentMultiAccessManagerImpl::~SegmentMultiAccessManagerImpl()
{
}

// The destroyer is passed by reference through both look-ups, so a failed first attempt can still
// leave it for the adapter made later.
AutoPtr<Segment> SegmentMultiAccessManagerImpl::getSegment(const String& sessionId, const String& playlistName,
                                                           int index, Poco::UInt64& offset, const String& userAgent,
                                                           std::unique_ptr<SegmentAdapterDestroyer>& destroyer)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        AutoPtr<Segment> adapter = adapterOfSharedSegment(sessionId, playlistName, index, offset, destroyer);
        if (adapter)
            return adapter;
    }

    // Not under the lock: getting a segment may move a session's pipeline, which waits for its
    // streaming threads, and requests of other segments and sessions must not wait for that.
    AutoPtr<Segment> segment = _source ? _source(sessionId, playlistName, index, userAgent) : AutoPtr<Segment>();
    // The cast gives null for an empty result as well as for a segment of another kind, so both
    // leave through the branch below.
    AutoPtr<BlockingSegment> blocking = segment.cast<BlockingSegment>();
    if (!blocking)
    {
        // This reader gets the segment itself, not a place in a shared reading, so it has to start
        // at the first byte.
        offset = 0;
        return segment;
    }

    Poco::FastMutex::ScopedLock lock(_mutex);
    // Another request may have started sharing it meanwhile.
    AutoPtr<Segment> adapter = adapterOfSharedSegment(sessionId, playlistName, index, offset, destroyer);
    if (adapter)
        return adapter;
    offset = 0;
    AutoPtr<SegmentMultiAccess> access(new SegmentMultiAccess(segment));
    // Listed before the lock is released, so the next request for this segment finds it in its
    // first look-up.
    _accesses[sessionId].push_front(access);
    // The registration holds the access for as long as its segment lives.
    String session = sessionId;
    blocking->deleteEvent().registerCallback(Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>(
        [this, session, access](void* sender) { onSegmentDeleted(sender, session, access); }));
    TAVR_DEBUG("Request for segment %i (playlist %s) - creating first adapter", index, playlistName.c_str());
    return access->createAdapter(playlistName, index, 0, destroyer);
}

AutoPtr<Segment> SegmentMultiAccessManagerImpl::adapterOfSharedSegment(const String& sessionId,
                                                                       const String& playlistName, int index,
                                                                       Poco::UInt64 offset,
                                                                       std::unique_ptr<SegmentAdapterDestroyer>& destroyer)
{
    // A find rather than operator[], which would leave an empty list behind for each session
    // merely asked about.
    auto found = _accesses.find(sessionId);
    if (found == _accesses.end())
        return AutoPtr<Segment>();
    for (AutoPtr<SegmentMultiAccess>& access : found->second)
    {
        // An access that does not serve this playlist, index and offset gives an empty adapter,
        // and the next one is tried.
        AutoPtr<Segment> adapter = access->createAdapter(playlistName, index, offset, destroyer);
        if (adapter)
        {
            TAVR_DEBUG("Request for segment %i (playlist %s) - created another adapter", index, playlistName.c_str());
            return adapter;
        }
    }
    return AutoPtr<Segment>();
}

void SegmentMultiAccessManagerImpl::onSegmentDeleted(const void*, const String& sessionId,
                                                     const AutoPtr<SegmentMultiAccess>& access)
{
    // Runs on whatever thread drops the segment, maybe inside a state's lock: defer the removal.
    try
    {
        // The queued callback needs its own copies: the references may belong to the registration,
        // which can be gone by the time it runs.
        String session = sessionId;
        AutoPtr<SegmentMultiAccess> held = access;
        Foundation::RunLoop::defaultRunLoop().perform(
            Foundation::Callback<void>([this, session, held]() { removeMultiAccess(session, held); }));
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Could not schedule the removal of a segment access: %s", e.displayText().c_str());
    }
}

void SegmentMultiAccessManagerImpl::removeMultiAccess(const String& sessionId, const AutoPtr<SegmentMultiAccess>& access)
{
    // Locals are destroyed in reverse order, so declaring this before the lock makes the mutex
    // free again when the reference goes.
    AutoPtr<SegmentMultiAccess> dropped; // released after the lock
    Poco::FastMutex::ScopedLock lock(_mutex);
    auto found = _accesses.find(sessionId);
    if (found == _accesses.end())
        return;
    for (auto it = found->second.begin(); it != found->second.end(); ++it)
    {
        // Compared by identity, since a session can list several accesses.
        if (it->get() == access.get())
        {
            dropped = *it;
            found->second.erase(it);
            break;
        }
    }
    // The session's entry goes with its last access, so the map does not grow with finished
    // sessions.
    if (found->second.empty())
        _accesses.erase(found);
}

size_t SegmentMultiAccessManagerImpl::accessCount(const String& sessionId) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    auto found = _accesses.find(sessionId);
    return found == _accesses.end() ? 0 : found->second.size();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
