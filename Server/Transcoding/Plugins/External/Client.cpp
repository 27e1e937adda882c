#include "Server/Transcoding/Plugins/External/Client.h"

#include "External/Common/Logging.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Thread.h>

#include <csignal>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

Poco::Logger& logger()
{
    return Logging::getLogger("encoder-client");
}

} // namespace

Client::Client(const std::string& path, const std::vector<std::string>& arguments)
    : _path(path), _arguments(arguments), _quitEvent(Poco::Event::EVENT_AUTORESET)
{
}

Client::~Client()
{
    bool running;
    {
        Poco::Mutex::ScopedLock lock(mutex());
        running = !_current.isNull();
    }
    if (running)
    {
        try
        {
            quit();
        }
        catch (const Poco::Exception& e)
        {
            logger().error(Poco::format("Quitting the encoder failed: %s", e.displayText()));
        }
    }
}

void Client::start()
{
    std::signal(SIGPIPE, SIG_IGN);
    Poco::Mutex::ScopedLock lock(mutex());
    _current = new EncoderProcess(this, _path, _arguments);
}

void Client::closeStream(const std::string& name)
{
    StreamManager::closeStream(name);
    writeAtom(new CloseStreamAtom(name));
}

void Client::writeAtom(const Atom::Ptr& atom)
{
    Poco::Mutex::ScopedLock lock(mutex());
    if (_current)
        _current->writeAtom(atom);
    else if (_ended && atom->isDataAtom())
        StreamManager::closeStream(atom->streamName());
}

void Client::receiveAtom(const Atom::Ptr& atom)
{
    processAtom(atom);
}

void Client::receiveQuit(bool restart)
{
    Poco::Mutex::ScopedLock lock(mutex());
    const bool failed = _current && _current->failedStart();
    _current = nullptr;
    // A killed child cannot remove its regions; the copies of its buffers are all made.
    SharedMemoryManager::instance().unlinkPeerRegions();

    if (_quitting || !restart)
    {
        if (!_quitting)
            _ended = true;
        _quitEvent.set();
        return;
    }

    _failedStarts = failed ? _failedStarts + 1 : 0;
    if (_failedStarts >= MAX_FAILED_STARTS)
    {
        logger().error(Poco::format("%s could not be started %d times in a row; giving up.", _path, _failedStarts));
        _ended = true;
    }
    else
    {
        // The pause keeps the mutex: every stream operation waits for the new run.
        Poco::Thread::sleep(RESTART_DELAY_MS);
        try
        {
            _current = new EncoderProcess(this, _path, _arguments);
            return;
        }
        catch (const Poco::Exception& e)
        {
            logger().error(Poco::format("Cannot start %s again: %s", _path, e.displayText()));
            _ended = true;
        }
    }

    // Without a program, producers must fail instead of waiting for acceptances.
    for (const std::string& name : streamNames())
        StreamManager::closeStream(name);
    _quitEvent.set();
}

bool Client::pushAtom(const Atom::Ptr& atom, bool create, bool wait)
{
    {
        Poco::Mutex::ScopedLock lock(mutex());
        if (_ended)
            return false;
    }
    return StreamManager::pushAtom(atom, create, wait);
}

void Client::setQuitting()
{
    Poco::Mutex::ScopedLock lock(mutex());
    _quitting = true;
}

void Client::quit()
{
    EncoderProcess::Ptr ending;
    {
        Poco::Mutex::ScopedLock lock(mutex());
        _quitting = true;
        if (!_current)
        {
            // The last end has reported already (and set the event, or nothing ever ran).
            _quitEvent.tryWait(0);
            return;
        }
        ending = _current;
        if (!ending->terminate())
            _quitEvent.set();
    }
    _quitEvent.wait();
    // The event may stand from an earlier end: the run that was current must have finished
    // calling back into this client before the client can be destroyed.
    ending->waitUntilReported();
}

Poco::Process::PID Client::currentPid()
{
    Poco::Mutex::ScopedLock lock(mutex());
    return _current ? _current->pid() : 0;
}

bool Client::hasEnded()
{
    Poco::Mutex::ScopedLock lock(mutex());
    return _ended;
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
