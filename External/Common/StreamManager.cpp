/*
 * Moves atoms through per-stream queues in both directions. pushAtom sends data atoms and
 * remembers them until processAtom sees their acceptance; processAtom also files incoming atoms,
 * which pullAtom hands to the consumer. Producers and consumers sleep on one condition, woken when
 * processAtom or closeStream has changed a queue. A sleeper holds its own reference to the stream,
 * so one erased meanwhile stays valid and shows closed.
 */
#include "External/Common/StreamManager.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace External {

StreamManager::StreamManager() = default;

StreamManager::~StreamManager() = default;

Poco::AutoPtr<StreamManager::Stream> StreamManager::getStream(const std::string& name, bool create)
{
    auto it = _streams.find(name);
    if (it != _streams.end())
        return it->second;
    if (!create)
        return Poco::AutoPtr<Stream>();
    Poco::AutoPtr<Stream> stream = new Stream;
    _streams[name] = stream;
    return stream;
}

std::vector<std::string> StreamManager::streamNames()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    std::vector<std::string> names;
    for (const auto& entry : _streams)
        names.push_back(entry.first);
    return names;
}

bool StreamManager::createStream(const std::string&)
{
    return false;
}

void StreamManager::streamCreated(const std::string&)
{
}

bool StreamManager::pushAtom(const Atom::Ptr& atom, bool create, bool wait)
{
    if (!atom)
        throw Poco::NullPointerException();
    Poco::Mutex::ScopedLock lock(_mutex);
    Poco::AutoPtr<Stream> stream = getStream(atom->streamName(), create);
    if (!stream)
        return false;
    if (wait)
    {
        // With five outstanding the sixth atom is still sent; the seventh waits. The wait releases
        // one level of the recursive mutex, so a caller already holding it would keep processAtom
        // out and sleep for good.
        while (stream->pending.size() >= WINDOW && !stream->closed)
            _condition.wait(_mutex);
    }
    if (stream->closed)
        return false;
    // Only data atoms are remembered: pullAtom acknowledges nothing but InputData and OutputData,
    // so another kind would occupy the window until the stream closes.
    if (atom->isDataAtom())
        stream->pending.push_back(atom);
    writeAtom(atom);
    return true;
}

Atom::Ptr StreamManager::pullAtom(const std::string& name)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Poco::AutoPtr<Stream> stream = getStream(name, false);
    if (!stream)
        return Atom::Ptr();
    while (stream->received.empty() && !stream->closed)
        _condition.wait(_mutex);
    if (stream->closed)
        return Atom::Ptr();

    Atom::Ptr atom = stream->received.front();
    stream->received.pop_front();
    // The acceptance goes out when the consumer takes the atom, not on arrival, so atoms lying
    // unread here count against the sender's window.
    if (atom->type() == Atom::InputData)
        writeAtom(new InputAcceptedAtom(name, atom->atomId()));
    else if (atom->type() == Atom::OutputData)
        writeAtom(new OutputAcceptedAtom(name, atom->atomId()));
    return atom;
}

void StreamManager::processAtom(const Atom::Ptr& atom)
{
    if (!atom)
        throw Poco::NullPointerException();
    Poco::Mutex::ScopedLock lock(_mutex);
    const std::string& name = atom->streamName();
    Poco::AutoPtr<Stream> stream = getStream(name, false);
    if (!stream)
    {
        if (!atom->isDataAtom() || !createStream(name))
            return;
        // The mutex stays held until the atom is queued, so a consumer thread started by
        // streamCreated cannot pull before the atom is there.
        stream = getStream(name, true);
        streamCreated(name);
    }

    switch (atom->type())
    {
    case Atom::InputAccepted:
    case Atom::OutputAccepted:
    {
        const std::uint64_t id = atom->atomId();
        for (auto it = stream->pending.begin(); it != stream->pending.end(); ++it)
        {
            if ((*it)->hasAtomId() && (*it)->atomId() == id)
            {
                stream->pending.erase(it);
                break;
            }
        }
        break;
    }
    case Atom::CloseStream:
        closeStream(name);
        break;
    default:
        stream->received.push_back(atom);
        break;
    }
    // With one condition for all streams, waking a single thread could pick a waiter of another
    // stream and leave the right one asleep.
    _condition.broadcast();
}

void StreamManager::closeStream(const std::string& name)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _streams.find(name);
    if (it == _streams.end())
        return;
    // This reference outlives the erase below. Sleepers find closed set on the old object, while a
    // later getStream with create makes a fresh stream under the same name.
    Poco::AutoPtr<Stream> stream = it->second;
    stream->pending.clear();
    stream->received.clear();
    stream->closed = true;
    _streams.erase(it);
    _condition.broadcast();
}

std::size_t StreamManager::pendingCount(const std::string& name)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _streams.find(name);
    return it == _streams.end() ? 0 : it->second->pending.size();
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
