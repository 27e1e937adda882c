// Per-stream queues and flow control of the encoder protocol: atoms received from the peer wait
// for the local consumer; data atoms sent to the peer wait for its acceptance, and a producer
// asking to wait is held while six of them are outstanding. Base of the application's client and
// of the encoder program's server, which send the atoms. Every operation runs under one
// recursive mutex, from any thread.
#pragma once

#include "External/Common/Atom.h"

#include <Poco/AutoPtr.h>
#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/RefCountedObject.h>

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace External {

class StreamManager
{
public:
    // Data atoms of one stream that may be unacknowledged before a waiting producer is held.
    static constexpr std::size_t WINDOW = 6;

    class Stream : public Poco::RefCountedObject
    {
    public:
        std::list<Atom::Ptr> pending;  // sent data atoms not yet accepted, in send order
        std::list<Atom::Ptr> received; // atoms from the peer not yet pulled, in arrival order
        bool closed = false;
    };

    StreamManager();
    virtual ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Drops the stream's queues, marks it closed, forgets it and wakes every waiter.
    virtual void closeStream(const std::string& name);
    // Hands an atom to the transport; called with the mutex held, so it must not block for long.
    virtual void writeAtom(const Atom::Ptr& atom) = 0;
    // Whether a data atom from the peer may open a stream that does not exist; the base: no.
    virtual bool createStream(const std::string& name);
    // Called (with the mutex held) after a stream was opened for the peer.
    virtual void streamCreated(const std::string& name);

    // Sends an atom of a stream (made when `create`); with `wait`, first waits while the window
    // is full. False when there is no stream or it was closed; nothing is sent then.
    // Must not be called while this thread holds the mutex.
    bool pushAtom(const Atom::Ptr& atom, bool create, bool wait);

    // The stream's next received atom, waiting for one; none when the stream is missing or
    // closed. Taking a data atom sends its acceptance. Must not be called with the mutex held.
    Atom::Ptr pullAtom(const std::string& name);

    // Files one atom from the peer. Throws Poco::NullPointerException for no atom.
    void processAtom(const Atom::Ptr& atom);

    // Outstanding data atoms of a stream (0 when there is no stream).
    std::size_t pendingCount(const std::string& name);

protected:
    // The stream under a name, made when `create`; callers hold the mutex.
    Poco::AutoPtr<Stream> getStream(const std::string& name, bool create);
    std::vector<std::string> streamNames();
    Poco::Mutex& mutex() { return _mutex; }

private:
    Poco::Mutex _mutex;         // guards the map and every stream in it
    Poco::Condition _condition; // shared by all streams; waiters re-check their own stream
    std::map<std::string, Poco::AutoPtr<Stream>> _streams;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
