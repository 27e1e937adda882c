/*
 * Fires the delete event from the destructor body, while the _deleteEvent member still exists and
 * the virtual bases are not yet destroyed.
 */
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"

namespace Vantrell {
namespace Foundation {

RefCountedObjectWithDeleteEvent::RefCountedObjectWithDeleteEvent() = default;

ObjectWithDeleteEvent::DeleteEvent& RefCountedObjectWithDeleteEvent::deleteEvent()
{
    return _deleteEvent;
}

RefCountedObjectWithDeleteEvent::~RefCountedObjectWithDeleteEvent()
{
    _deleteEvent.fire(static_cast<void*>(this));
}

} // namespace Foundation
} // namespace Vantrell
