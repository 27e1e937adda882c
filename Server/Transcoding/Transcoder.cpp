/*
 * Keeps the weak delegate reference that other threads read while it may be set. Each access takes
 * _delegateMutex just for the copy or assignment.
 */
#include "Server/Transcoding/Transcoder.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Transcoder::Transcoder() {}

Transcoder::~Transcoder()
{
    Poco::FastMutex::ScopedLock lock(_delegateMutex);
    _delegate = Foundation::WeakPtr<Delegate>();
}

void Transcoder::setDelegate(const Foundation::WeakPtr<Delegate>& delegate)
{
    Poco::FastMutex::ScopedLock lock(_delegateMutex);
    _delegate = delegate;
}

Foundation::WeakPtr<Transcoder::Delegate> Transcoder::delegate() const
{
    // The caller gets its own copy, so the lock is already free when it calls the delegate.
    Poco::FastMutex::ScopedLock lock(_delegateMutex);
    return _delegate;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
