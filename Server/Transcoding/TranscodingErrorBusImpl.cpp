/*
 * Keeps registered delegates in a list and calls them one by one for each posted error, with one
 * mutex around every access.
 */
#include "Server/Transcoding/TranscodingErrorBusImpl.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

TranscodingErrorBusImpl::TranscodingErrorBusImpl()
{
}

TranscodingErrorBusImpl::~TranscodingErrorBusImpl()
{
}

void TranscodingErrorBusImpl::addDelegate(Delegate* delegate)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates.get().push_back(delegate);
}

void TranscodingErrorBusImpl::removeDelegate(Delegate* delegate)
{
    // Waits for a delivery running on another thread, so a delegate may be destroyed once this
    // returns.
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates.get().remove(delegate);
}

void TranscodingErrorBusImpl::postTranscodingError(const Foundation::String& text)
{
    // Poco::Mutex is recursive: a delegate that registers or unregisters from its callback would
    // not block but would change the list under this loop.
    Poco::Mutex::ScopedLock lock(_mutex);
    for (Delegate* delegate : _delegates)
        delegate->onTranscodingError(text);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
