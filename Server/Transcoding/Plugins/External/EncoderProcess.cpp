/*
 * Runs the encoder program once per object, on three threads: a launcher that starts the child and
 * waits for its end, a writer that sends queued atoms into its input pipe, and a reader that turns
 * its output pipe into atoms for the delegate. The queue, the pid and the state flags are shared
 * under _mutex, which is released before blocking pipe calls and delegate calls. At the end the
 * order matters: the child is waited for, _quit wakes the writer, both pipe threads are joined,
 * the delegate hears of the end, and only then does the launcher drop its own reference.
 */
#include "Server/Transcoding/Plugins/External/EncoderProcess.h"

#include "External/Common/Framing.h"
#include "External/Common/Logging.h"
#include "Server/Transcoding/Plugins/External/EncoderProcessDelegate.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <exception>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

// Signals the semaphore when a pipe thread ends, however it ends: the launcher waits for both.
class FinishedSignal
{
public:
    explicit FinishedSignal(Poco::Semaphore& semaphore) : _semaphore(semaphore) {}
    ~FinishedSignal() { _semaphore.set(); }

private:
    Poco::Semaphore& _semaphore;
};

// Poco's own exceptions name their cause only in the display text.
std::string describe(const std::exception& e)
{
    const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
    return poco ? poco->displayText() : std::string(e.what());
}

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        if (i)
            text += separator;
        text += items[i];
    }
    return text;
}

} // namespace

// The launcher may run before the constructor returns. Client creates runs while holding its
// mutex, so a very early receiveQuit waits there until _current has been assigned. The semaphore
// starts at 0 and has room for one signal from each pipe thread.
EncoderProcess::EncoderProcess(EncoderProcessDelegate* delegate, const std::string& path,
                               const std::vector<std::string>& arguments)
    : _delegate(delegate), _path(path), _arguments(arguments), _finished(0, 2)
{
    // Released by the launcher once it has reported the end.
    duplicate();
    try
    {
        _launcher.start(_launch);
    }
    catch (...)
    {
        // Without a launcher nobody else would drop this reference; the creator's own one remains,
        // so the half-built object is not deleted here.
        release();
        throw;
    }
}

EncoderProcess::~EncoderProcess()
{
    // The pipes close with their last handle; queued atoms go with the list. Released last by
    // another thread, the run waits until its launcher has left its thread, which still signals
    // its end after the release.
    if (Poco::Thread::current() != &_launcher)
        _launcher.join();
}

Poco::Logger& EncoderProcess::logger()
{
    return Logging::getLogger("encoder-process");
}

std::string EncoderProcess::quoteArgument(const std::string& argument)
{
    if (argument.empty() || argument[0] == '"' || argument.find(' ') == std::string::npos)
        return argument;
    return "\"" + argument + "\"";
}

// The launcher asks for a restart on any code outside this list, so an exit code of 0 also leads
// to a new run.
bool EncoderProcess::isNormalExitCode(int code)
{
    const std::int32_t value = static_cast<std::int32_t>(code);
    return value == 42 || value == 1073807364 || value == -1073741510 || value == -1073740972;
}

// Only queues, so a caller holding the client's mutex is not held up by a child that reads slowly.
void EncoderProcess::writeAtom(const Atom::Ptr& atom)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _queue.push_back(atom);
    _condition.signal();
}

// Before the report, call this neither from the launcher thread nor with a lock that receiveQuit
// takes; both would wait for each other.
void EncoderProcess::waitUntilReported()
{
    _reportedEvent.wait();
}

// Tells whether the run is over, and ends nothing itself; the reader asks between frames.
bool EncoderProcess::quit()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _quit;
}

bool EncoderProcess::failedStart()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _failedStart;
}

Poco::Process::PID EncoderProcess::pid()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _pid;
}

// True means that the launcher's report is still to come; on false Client::quit sets its own event
// instead of relying on one.
bool EncoderProcess::terminate()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_reported)
        return false;
    _terminated = true;
    // Not launched yet: the launcher sees the mark and does not launch. Ended already: it is
    // about to report. The pid stays valid until the launcher has reaped the child.
    if (_pid == 0)
        return true;
    try
    {
        Poco::Process::kill(_pid);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        logger().error(Poco::format("Cannot kill process %d: %s", static_cast<int>(_pid), e.displayText()));
        return false;
    }
}

void EncoderProcess::doStartProcess()
{
    std::vector<std::string> arguments;
    for (const std::string& argument : _arguments)
        arguments.push_back(quoteArgument(argument));
    logger().information(Poco::format("Starting %s (%s)", _path, joined(arguments, ", ")));

    bool launched = false;
    // Stays true when launching or waiting throws; only a termination before the launch or a
    // listed exit code clears it.
    bool restart = true;
    bool failed = false;
    try
    {
        bool skip;
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            skip = _terminated;
        }
        if (skip)
        {
            restart = false;
        }
        else
        {
            Poco::ProcessHandle handle = Poco::Process::launch(_path, arguments, &_inputPipe, &_outputPipe, nullptr);
            // A terminate() during the launch found _pid still 0 and killed nothing. Publishing
            // the pid and reading the mark under one lock closes that gap: a later call finds the
            // pid.
            bool killNow;
            {
                Poco::Mutex::ScopedLock lock(_mutex);
                _pid = handle.id();
                killNow = _terminated;
            }
            if (killNow)
                Poco::Process::kill(handle);
            launched = true;
            const Poco::Timestamp started;
            // Both pipes must be served before the wait below, since a child blocked on a full
            // output pipe would not exit.
            _writer.start(_write);
            _reader.start(_read);

            try
            {
                const int code = handle.wait();
                const double seconds = static_cast<double>(started.elapsed()) / 1e6;
                logger().information(
                    Poco::format("Child process was running for %fs, return code: %i", seconds, code));
                restart = !isNormalExitCode(code);
                // Only an abnormal and short run counts as a failed start; a longer one sets the
                // client's count back to 0.
                failed = restart && seconds < FAILED_START_SECONDS;
            }
            catch (const Poco::Exception& e)
            {
                logger().error(Poco::format("Waiting for handle ended with exception: %s", e.displayText()));
                restart = true;
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        logger().error(Poco::format("Launching process ended with exception: %s", e.displayText()));
        // Counts like a run that crashed at once, so with MAX_FAILED_STARTS at 3 the third such
        // launch in a row makes the client give up.
        failed = true;
    }
    catch (const std::exception& e)
    {
        logger().error(Poco::format("Launching process ended with exception: %s", describe(e)));
        failed = true;
    }

    {
        // Clearing the pid keeps terminate() from killing an id the system may have given to
        // another process. The broadcast wakes a writer waiting on an empty queue.
        Poco::Mutex::ScopedLock lock(_mutex);
        _pid = 0;
        _quit = true;
        _failedStart = failed;
        _condition.broadcast();
    }
    // After a skipped or failed launch no pipe thread exists to signal, and waiting would not end.
    // Otherwise both must finish before the report, because receiveQuit unlinks the shared regions
    // the reader copies from.
    if (launched)
    {
        _finished.wait();
        _finished.wait();
        // Both have signalled; joining makes sure neither still runs when the run goes away.
        _writer.join();
        _reader.join();
    }

    try
    {
        // Called without _mutex: the client takes its own mutex and then calls failedStart(),
        // which locks _mutex, the same order as in its writeAtom. The client drops its reference
        // here, and the launcher's keeps the object alive.
        _delegate->receiveQuit(restart);
    }
    catch (const std::exception& e)
    {
        logger().error(Poco::format("Reporting the end failed: %s", describe(e)));
    }
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _reported = true;
    }
    _reportedEvent.set();
    // Must come last, as it may destroy the object.
    release();
}

void EncoderProcess::doWrite()
{
    FinishedSignal finished(_finished);
    try
    {
        logger().information("Starting Write Thread.");
        for (;;)
        {
            Atom::Ptr atom;
            {
                Poco::Mutex::ScopedLock lock(_mutex);
                while (!_quit && _queue.empty())
                    _condition.wait(_mutex);
                // Checked before the queue is touched, so atoms still waiting when the child ends
                // are not sent.
                if (_quit)
                    break;
                atom = _queue.front();
                _queue.pop_front();
            }
            try
            {
                const std::vector<char> frame = frameAtom(*atom);
                writeFully(frame.data(), frame.size());
            }
            catch (const std::exception& e)
            {
                logger().error(Poco::format("Dropped %s: %s", atom->toString(), describe(e)));
            }
        }
        logger().information("Stopping Write Thread.");
    }
    catch (const std::exception& e)
    {
        logger().error(Poco::format("Write thread ended with exception: %s", describe(e)));
    }
}

void EncoderProcess::doRead()
{
    FinishedSignal finished(_finished);
    try
    {
        logger().information("Starting Read Thread.");
        std::vector<char> body;
        while (!quit())
        {
            unsigned char length[4];
            if (!readFully(reinterpret_cast<char*>(length), sizeof(length)))
            {
                logger().error("Could not read length, encoder has quit.");
                break;
            }
            // The length is little-endian and includes its own four bytes: 2C 01 00 00 is 300,
            // which leaves a body of 296.
            const std::uint32_t bodyLength =
                (std::uint32_t(length[0]) | std::uint32_t(length[1]) << 8 | std::uint32_t(length[2]) << 16 |
                 std::uint32_t(length[3]) << 24) - 4u;
            // An oversized body is read and thrown away in pieces, so that the next read starts at
            // a length prefix again; 150000 bytes would go as 65536, 65536 and 18928.
            if (bodyLength > MAX_FRAME_BODY)
            {
                char chunk[65536];
                bool complete = true;
                for (std::uint32_t left = bodyLength; left && complete;)
                {
                    const std::uint32_t piece = left < sizeof(chunk) ? left : sizeof(chunk);
                    complete = readFully(chunk, piece);
                    left -= piece;
                }
                if (!complete)
                {
                    logger().error("Could not read entire atom, encoder has quit.");
                    break;
                }
                continue;
            }
            body.resize(bodyLength);
            if (!readFully(body.data(), bodyLength))
            {
                logger().error("Could not read entire atom, encoder has quit.");
                break;
            }
            try
            {
                // The buffer bytes are copied out of the child's region here, before the next read.
                Atom::Ptr atom = atomFromFrameBody(body.data(), body.size());
                if (atom)
                    _delegate->receiveAtom(atom);
            }
            catch (const std::exception& e)
            {
                // The whole frame has been consumed by now, so dropping it leaves the stream
                // aligned for the next one.
                logger().warning(Poco::format("Dropped a frame from the encoder: %s", describe(e)));
            }
        }
    }
    catch (const std::exception& e)
    {
        logger().error(Poco::format("Read thread ended with exception: %s", describe(e)));
    }
}

// A pipe may take fewer bytes than offered, so the rest is offered again: 10 bytes may go as 6 and
// then 4. A dead child shows up as false because Client::start ignores SIGPIPE.
bool EncoderProcess::writeFully(const char* bytes, std::size_t count)
{
    try
    {
        while (count)
        {
            const int written = _inputPipe.writeBytes(bytes, static_cast<int>(count));
            if (written <= 0)
                return false;
            bytes += written;
            count -= static_cast<std::size_t>(written);
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// False also when the pipe ends partway, with the buffer then only partly filled. A count of 0
// succeeds without touching the pipe, which covers frames with an empty body.
bool EncoderProcess::readFully(char* bytes, std::size_t count)
{
    try
    {
        while (count)
        {
            const int read = _outputPipe.readBytes(bytes, static_cast<int>(count));
            if (read <= 0)
                return false;
            bytes += read;
            count -= static_cast<std::size_t>(read);
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
