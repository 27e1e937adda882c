/*
 * Guards one string with a mutex, so one thread can replace it while another reads it.
 */
#include "Server/MediaLibrary/MutableIndexingState.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

MutableIndexingState::MutableIndexingState()
{
}

MutableIndexingState::~MutableIndexingState()
{
}

void MutableIndexingState::setCurrentPath(const Foundation::String& path)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _currentPath = path;
}

Foundation::String MutableIndexingState::currentPath() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Returned by value, copied before the lock is released.
    return _currentPath;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
