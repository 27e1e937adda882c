// Reference-counted test objects that count their ends and can defer their deletion, so a
// test can look at an object between its last release and its destruction.
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"

#include <atomic>
#include <functional>

namespace ObjectProbes {

// What happened to one probe; lives outside the probe so it can be read after the delete.
struct Fate
{
    std::atomic<int> deleteInstanceCalls{0};
    std::atomic<int> destructorRuns{0};
};

template <class Base>
class Counted : public Base
{
public:
    explicit Counted(Fate* fate = nullptr, bool deferDeletion = false)
        : _fate(fate)
        , _deferDeletion(deferDeletion)
    {
    }

    ~Counted() override
    {
        if (onDestroy)
            onDestroy();
        if (_fate)
            ++_fate->destructorRuns;
    }

    void deleteInstance() override
    {
        if (_fate)
            ++_fate->deleteInstanceCalls;
        if (!_deferDeletion)
            delete this;
    }

    // Ends a deferred deletion.
    void destroyNow()
    {
        delete this;
    }

    int add(int a, int b)
    {
        return a + b + offset;
    }

    int offset = 0;
    std::function<void()> onDestroy; // runs first in the destructor

private:
    Fate* _fate;
    bool _deferDeletion;
};

typedef Counted<Vantrell::Foundation::RefCountedObject> Probe;
typedef Counted<Vantrell::Foundation::RefCountedObjectWithDeleteEvent> Target;

} // namespace ObjectProbes
