// Counts the writer threads that wait on one condition for room, so that code which takes the
// room away or ends the wait for good (a seek, a shut-down, a finished or cancelled segment) can
// wake them and go on only once every woken writer has left its wait. Used only under the one
// mutex its owner waits on the condition with; that mutex guards it.
#pragma once

#include <Poco/Condition.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class WaitingWriters
{
public:
    // Writers now inside one of the waits below.
    int count() const { return _waiting; }

    // Waits on condition without time-out, releasing mutex meanwhile.
    template <class M>
    void wait(Poco::Condition& condition, M& mutex)
    {
        Ticket ticket(*this);
        condition.wait(mutex);
    }

    // Waits at most the time; true when woken before it passed.
    template <class M>
    bool tryWait(Poco::Condition& condition, M& mutex, long milliseconds)
    {
        Ticket ticket(*this);
        return condition.tryWait(mutex, milliseconds);
    }

    // Broadcasts condition, then waits, releasing mutex, until every writer that was waiting
    // at that moment has taken mutex back and left its wait. Waiting on a condition the
    // leaving writers signal, not by unlocking and relocking: the mutex is not fair, so the
    // woken writers could otherwise be kept from it for a long time.
    template <class M>
    void wakeAllAndWaitForThemToLeave(Poco::Condition& condition, M& mutex)
    {
        condition.broadcast();
        ++_generation;
        _toLeave = _waiting;
        while (_toLeave > 0)
            _left.wait(mutex);
    }

private:
    // One writer's stay in a wait; leaves it even when the wait throws.
    class Ticket
    {
    public:
        explicit Ticket(WaitingWriters& owner) : _owner(owner), _generation(owner._generation) { ++_owner._waiting; }

        ~Ticket()
        {
            --_owner._waiting;
            // Writers that entered after the latest wake-up are not awaited by anyone.
            if (_generation != _owner._generation && _owner._toLeave > 0 && --_owner._toLeave == 0)
                _owner._left.broadcast();
        }

    private:
        WaitingWriters& _owner;
        const Poco::UInt64 _generation;
    };

    int _waiting = 0;            // writers inside a wait
    int _toLeave = 0;            // of those woken by the latest wake-up, the ones still inside
    Poco::UInt64 _generation = 0; // counts the wake-ups that are waited for
    Poco::Condition _left;       // broadcast when _toLeave reaches 0
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
