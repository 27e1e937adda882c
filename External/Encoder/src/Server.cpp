/*
 * Moves atoms both ways between two descriptors and the streams' encoders. doRead, on the caller's
 * thread, turns frames into atoms and hands them to processAtom; writeAtom queues answers, which
 * doWrite frames and writes on a thread of its own. _queueMutex guards the queue, the stop flag
 * and the encoder count. The order is startWriter, doRead, closeAllStreams: encoders hold a
 * reference to the Server, so it must outlive them.
 */
#include "External/Encoder/src/Server.h"

#include "External/Common/Framing.h"
#include "External/Common/Logging.h"
#include "External/Encoder/src/Encoder.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/ByteOrder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace External {

Server::Server(int input, int output)
    : _input(input), _output(output), _writerFinished(0, 1), _writerThread("Server Write Thread")
{
}

Server::~Server() = default;

Poco::Logger& Server::logger()
{
    return Logging::getLogger("server");
}

void Server::startWriter()
{
    _writerThread.startFunc([this] { doWrite(); });
}

// Loops because read may return fewer bytes than asked for, as a pipe often does. False means an
// error or the end of input, even in the middle of the data.
bool Server::readFully(void* data, std::size_t length)
{
    auto* p = static_cast<char*>(data);
    while (length)
    {
        const ssize_t got = ::read(_input, p, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool Server::writeFully(const void* data, std::size_t length)
{
    const auto* p = static_cast<const char*>(data);
    while (length)
    {
        const ssize_t put = ::write(_output, p, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

void Server::doRead()
{
    logger().information("Starting Server Read Thread.");
    std::exception_ptr failure;
    try
    {
        std::vector<char> body;
        for (;;)
        {
            std::uint32_t length = 0;
            if (!readFully(&length, sizeof(length)))
                break;
            // The length is little-endian and counts its own four bytes: 10 announces a body of 6.
            length = Poco::ByteOrder::fromLittleEndian(length);
            // With such a length there is no telling where the next frame starts, so reading ends
            // instead of skipping.
            if (length < 4)
            {
                logger().error(Poco::format("Frame length %u is below 4; stopping.", length));
                break;
            }
            const std::uint32_t bodyLength = length - 4;
            if (bodyLength > MAX_FRAME_BODY)
            {
                // Read past it in pieces; such a frame cannot hold an atom of ours.
                logger().warning(Poco::format("Skipping a frame of %u bytes.", length));
                char chunk[65536];
                std::uint32_t left = bodyLength;
                bool complete = true;
                while (left && complete)
                {
                    const std::uint32_t piece = std::min<std::uint32_t>(left, sizeof(chunk));
                    complete = readFully(chunk, piece);
                    left -= piece;
                }
                if (!complete)
                    break;
                continue;
            }
            body.resize(bodyLength);
            if (!readFully(body.data(), bodyLength))
                break;

            Atom::Ptr atom;
            try
            {
                atom = atomFromFrameBody(body.data(), body.size());
            }
            catch (const Poco::DataFormatException& e)
            {
                // The whole body has been read by now, so the input stands at the next frame and
                // reading can go on.
                logger().warning("Dropped a malformed frame: " + e.displayText());
                continue;
            }
            body.clear();
            if (!atom)
            {
                logger().warning("Dropped a frame of an unknown atom type.");
                continue;
            }
            processAtom(atom);
        }
    }
    catch (...)
    {
        // Kept until the writer has been stopped and joined, then rethrown.
        failure = std::current_exception();
    }

    stopWriter();
    logger().information("Stopping Server Read Thread.");
    if (failure)
        std::rethrow_exception(failure);
}

void Server::stopWriter()
{
    {
        Poco::Mutex::ScopedLock lock(_queueMutex);
        // Set under the lock the writer holds while testing it, so the signal cannot fall between
        // its test and its wait.
        _stopping = true;
        _queueCondition.signal();
    }
    if (_writerThread.isRunning())
        _writerFinished.wait();
    _writerThread.join();
}

void Server::doWrite()
{
    logger().information("Starting Server Write Thread.");
    for (;;)
    {
        Atom::Ptr atom;
        {
            Poco::Mutex::ScopedLock lock(_queueMutex);
            while (!_stopping && _queue.empty())
                _queueCondition.wait(_queueMutex);
            // Stopping comes before the queue: atoms still waiting are not written.
            if (_stopping)
                break;
            // The lock is released before framing and writing, so slow output does not hold up
            // writeAtom.
            atom = _queue.front();
            _queue.pop_front();
        }
        // After a failed write atoms are still taken off, so the queue does not keep growing while
        // input goes on.
        if (_outputFailed)
            continue;
        try
        {
            const std::vector<char> frame = frameAtom(*atom);
            if (!writeFully(frame.data(), frame.size()))
            {
                _outputFailed = true;
                logger().error(Poco::format("Cannot write to standard output (%s); dropping output until the end.",
                                            std::string(std::strerror(errno))));
            }
        }
        catch (const Poco::Exception& e)
        {
            logger().error(Poco::format("Dropped %s: %s", atom->toString(), e.displayText()));
        }
    }
    logger().information("Stopping Server Write Thread.");
    _writerFinished.set();
}

// Only queues the atom, so the caller does not wait for the output. Once the writer has stopped,
// atoms stay queued until the Server is destroyed.
void Server::writeAtom(const Atom::Ptr& atom)
{
    Poco::Mutex::ScopedLock lock(_queueMutex);
    _queue.push_back(atom);
    _queueCondition.signal();
}

bool Server::createStream(const std::string&)
{
    return true;
}

void Server::streamCreated(const std::string& name)
{
    Encoder::startEncoder(*this, name);
}

void Server::encoderStarted()
{
    Poco::Mutex::ScopedLock lock(_queueMutex);
    ++_liveEncoders;
}

void Server::encoderFinished()
{
    Poco::Mutex::ScopedLock lock(_queueMutex);
    --_liveEncoders;
    // Broadcast under the lock: closeAllStreams cannot return from its wait, and the Server cannot
    // be destroyed, until this thread has let go of the mutex.
    _encodersCondition.broadcast();
}

void Server::closeAllStreams()
{
    for (const std::string& name : streamNames())
        closeStream(name);
    Poco::Mutex::ScopedLock lock(_queueMutex);
    while (_liveEncoders > 0)
        _encodersCondition.wait(_queueMutex);
}

void startServer()
{
    Server server;
    server.startWriter();
    std::exception_ptr failure;
    try
    {
        server.doRead();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Runs after a failed read too, because the encoder threads use this local Server until they
    // sign off.
    server.closeAllStreams();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
