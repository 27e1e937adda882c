// The interface of an object that announces its destruction through a delete event, fired
// with the address of the dying object's RefCountedObjectWithDeleteEvent part. Never owned or
// destroyed through this interface.
#pragma once

#include "Server/Foundation/SyncEvent.h"
#include "Server/Foundation/TypeList.h"

namespace Vantrell {
namespace Foundation {

class ObjectWithDeleteEvent
{
public:
    typedef SyncEvent<void, TypeList<void*, NullType>> DeleteEvent;

    virtual DeleteEvent& deleteEvent() = 0;

protected:
    ~ObjectWithDeleteEvent() = default;
};

} // namespace Foundation
} // namespace Vantrell
