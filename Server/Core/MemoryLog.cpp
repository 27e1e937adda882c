#include "Server/Core/MemoryLog.h"

#include "Server/Foundation/SpinLock.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::SpinLock;
using Foundation::Vector;

namespace {

// Profiles are made and destroyed by a reload on whichever thread calls it, while the log
// window reads the list on its own: the list takes a lock of its own.
struct MemoryLogList
{
    SpinLock lock; // guards logs
    Vector<MemoryLog*> logs;
};

MemoryLogList& memoryLogList()
{
    // Never destroyed: memory profiles may outlive static destruction at process exit.
    static MemoryLogList* list = new MemoryLogList();
    return *list;
}

// Made before main, while the program is still single-threaded.
struct MakeListEarly
{
    MakeListEarly() { memoryLogList(); }
} makeListEarly;

} // namespace

MemoryLog::MemoryLog()
{
    MemoryLogList& list = memoryLogList();
    SpinLock::ScopedLock guard(list.lock);
    list.logs.pushBack(this);
}

MemoryLog::~MemoryLog()
{
    MemoryLogList& list = memoryLogList();
    SpinLock::ScopedLock guard(list.lock);
    list.logs.erase(this);
}

Vector<MemoryLog*> MemoryLog::allMemoryLogs()
{
    MemoryLogList& list = memoryLogList();
    SpinLock::ScopedLock guard(list.lock);
    return list.logs;
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
