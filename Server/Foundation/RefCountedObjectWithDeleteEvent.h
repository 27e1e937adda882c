// The base of every object observed through WeakPtr: a reference-counted object whose
// destructor, after those of all derived classes, fires its delete event on the destroying
// thread. Delete-event callbacks must use the address they receive only as an address.
#pragma once

#include "Server/Foundation/ObjectWithDeleteEvent.h"
#include "Server/Foundation/RefCountedObject.h"

namespace Vantrell {
namespace Foundation {

class RefCountedObjectWithDeleteEvent : public virtual RefCountedObject, public virtual ObjectWithDeleteEvent
{
public:
    RefCountedObjectWithDeleteEvent();

    DeleteEvent& deleteEvent() override;

    // Fires the delete event once with this part's address, then drops its registrations.
    // An exception escaping a delete-event callback ends the process.
    ~RefCountedObjectWithDeleteEvent() override;

private:
    DeleteEvent _deleteEvent;
};

} // namespace Foundation
} // namespace Vantrell
