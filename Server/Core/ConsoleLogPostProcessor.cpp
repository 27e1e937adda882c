#include "Server/Core/ConsoleLogPostProcessor.h"

#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Thread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::SpinLock;
using Foundation::String;
using Foundation::Vector;

namespace {

struct CaptureState
{
    Poco::FastMutex mutex; // guards every field below
    bool capturing = false;
    int savedStandardError = -1;
    int readEnd = -1;
    dev_t pipeDevice = 0; // identify the pipe, to tell whether descriptor 2 still is it
    ino_t pipeInode = 0;
    Poco::Thread* thread = nullptr; // the running or last finished capture thread
};

struct CallbackList
{
    SpinLock lock; // guards callbacks
    Vector<ConsoleLogPostProcessor::StandardErrorCallback> callbacks;
};

// Never destroyed: the capture thread may still run while static objects go at exit.
CaptureState& state()
{
    static CaptureState* instance = new CaptureState();
    return *instance;
}

CallbackList& callbackList()
{
    static CallbackList* instance = new CallbackList();
    return *instance;
}

struct MakeStateEarly
{
    MakeStateEarly()
    {
        state();
        callbackList();
    }
} makeStateEarly;

void writeAll(int descriptor, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report to
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Joins a capture thread that has ended, so that its resources go with the process's end;
// one that still runs (the usual case) is left alone, blocked in its read.
void joinEndedCapture()
{
    CaptureState& capture = state();
    Poco::FastMutex::ScopedLock guard(capture.mutex);
    if (capture.thread && !capture.capturing)
    {
        capture.thread->join();
        delete capture.thread;
        capture.thread = nullptr;
    }
}

bool isPipe(int descriptor, dev_t device, ino_t inode)
{
    struct stat info;
    return ::fstat(descriptor, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

} // namespace

void ConsoleLogPostProcessor::init()
{
    CaptureState& capture = state();
    Poco::FastMutex::ScopedLock guard(capture.mutex);
    if (capture.capturing)
        return;
    static const bool joinAtExit = std::atexit(joinEndedCapture) == 0;
    (void)joinAtExit;
    if (capture.thread)
    {
        capture.thread->join();
        delete capture.thread;
        capture.thread = nullptr;
    }

    std::fflush(stderr);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0)
        throw Poco::SystemException("Cannot duplicate standard error");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
    {
        ::close(saved);
        throw Poco::SystemException("Cannot create the standard error pipe");
    }
    struct stat info;
    ::fstat(ends[1], &info);
    // Descriptor 2 becomes the only write end (and, unlike the pipe's own, is inherited by
    // child processes), so the stream ends when it is closed.
    if (::dup2(ends[1], 2) < 0)
    {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(saved);
        throw Poco::SystemException("Cannot redirect standard error");
    }
    ::close(ends[1]);

    capture.savedStandardError = saved;
    capture.readEnd = ends[0];
    capture.pipeDevice = info.st_dev;
    capture.pipeInode = info.st_ino;
    capture.capturing = true;
    capture.thread = new Poco::Thread("StdErr PostProcessor");
    try
    {
        capture.thread->start(&ConsoleLogPostProcessor::runStandardError, nullptr);
    }
    catch (...)
    {
        ::dup2(saved, 2);
        ::close(saved);
        ::close(ends[0]);
        capture.capturing = false;
        throw;
    }
}

void ConsoleLogPostProcessor::runStandardError(void*)
{
    // The system's thread names hold 15 characters.
    ::pthread_setname_np(::pthread_self(), "StdErr PostProc");
    CaptureState& capture = state();
    int readEnd, saved;
    {
        Poco::FastMutex::ScopedLock guard(capture.mutex);
        readEnd = capture.readEnd;
        saved = capture.savedStandardError;
    }

    String pending;
    for (;;)
    {
        char byte;
        const ssize_t count = ::read(readEnd, &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        // The end of the stream or a broken pipe: nothing more will ever arrive, and a loop
        // that kept reading would spin.
        if (count <= 0)
            break;
        pending.push_back(byte);
        if (byte == '\n')
        {
            processLine(pending, saved);
            pending.clear();
        }
    }
    if (!pending.empty())
        processLine(pending, saved);

    Poco::FastMutex::ScopedLock guard(capture.mutex);
    std::fflush(stderr);
    errno = 0;
    const bool closed = ::fcntl(2, F_GETFD) < 0 && errno == EBADF;
    if (closed || isPipe(2, capture.pipeDevice, capture.pipeInode))
        ::dup2(saved, 2);
    ::close(saved);
    ::close(readEnd);
    capture.savedStandardError = -1;
    capture.readEnd = -1;
    capture.capturing = false;
}

void ConsoleLogPostProcessor::processLine(const String& line, int savedStandardError)
{
    Vector<StandardErrorCallback> callbacks;
    {
        CallbackList& list = callbackList();
        SpinLock::ScopedLock guard(list.lock);
        callbacks = list.callbacks;
    }
    String text(line);
    for (StandardErrorCallback callback : callbacks)
        callback(text);
    if (!text.empty())
        writeAll(savedStandardError, text.data(), text.size());
}

void ConsoleLogPostProcessor::registerStandardErrorCallback(StandardErrorCallback callback)
{
    CallbackList& list = callbackList();
    SpinLock::ScopedLock guard(list.lock);
    list.callbacks.pushBack(callback);
}

void ConsoleLogPostProcessor::unregisterStandardErrorCallback(StandardErrorCallback callback)
{
    CallbackList& list = callbackList();
    SpinLock::ScopedLock guard(list.lock);
    list.callbacks.erase(callback);
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
