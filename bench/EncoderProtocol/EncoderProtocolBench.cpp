// Throughput of the encoder protocol: a sender pushes 1080p I420 frames as InputDataAtoms over a
// pipe, within the window of six, to a forked receiver that copies each frame out of shared
// memory and accepts it. Compared with the bound of two plain copies per frame into warm buffers.
#include "External/Common/Atom.h"
#include "External/Common/Framing.h"
#include "External/Common/StreamManager.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Vantrell::Halvern::External;

namespace {

// An I420 frame is a full-size luma plane and two quarter-size chroma planes: 2,073,600 + 2 *
// 518,400 = 3,110,400 bytes.
constexpr std::size_t FRAME = 1920 * 1080 * 3 / 2;
constexpr int FRAMES = 600;
const char* STREAM = "bench";

// A pipe may hand over fewer bytes than asked for, so this loops until all n have arrived. End of
// input and errors both give false.
bool readFully(int fd, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n)
    {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The counterpart of readFully for short writes. Because main ignores SIGPIPE, a closed read end
// shows up here as a failed write instead of ending the process.
bool writeFully(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n)
    {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The length prefix counts its own four bytes: a length of 10 means a body of 6. Anything below 4
// is refused, since the unsigned subtraction would wrap to a huge size.
bool readFrame(int fd, std::vector<char>& body)
{
    std::uint32_t length = 0;
    if (!readFully(fd, &length, 4) || length < 4)
        return false;
    body.resize(length - 4);
    return readFully(fd, body.data(), body.size());
}

// The receiver: copy every frame out of the sender's region into a buffer of its own, accept it.
[[noreturn]] void receive(int in, int out)
{
    std::vector<char> body;
    while (readFrame(in, body))
    {
        Atom::Ptr atom = atomFromFrameBody(body.data(), body.size());
        // The exit codes tell the parent what went wrong: 2 for an unreadable or unexpected atom,
        // 3 for a failed write. _exit keeps the forked child from flushing stdio buffers or
        // running exit handlers inherited from the parent.
        if (!atom || atom->type() != Atom::InputData)
            _exit(2);
        Atom::Ptr accepted = new InputAcceptedAtom(atom->streamName(), atom->atomId());
        const std::vector<char> frame = frameAtom(*accepted);
        if (!writeFully(out, frame.data(), frame.size()))
            _exit(3);
    }
    _exit(0);
}

// The sender's side: a writer thread frames queued atoms onto the pipe, a reader thread feeds
// acceptances back into the stream manager.
class Sender : public StreamManager
{
public:
    Sender(int out, int in) : _out(out), _in(in)
    {
        _writer = std::thread([this] { writeLoop(); });
        _reader = std::thread([this] { readLoop(); });
    }

    // The order matters: the writer drains the queue, then closing _out gives the receiver its end
    // of input, and the receiver's exit in turn ends the reader's input. Joining the reader before
    // the close would wait forever.
    ~Sender() override
    {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            _stopping = true;
        }
        _queueChanged.notify_one();
        _writer.join();
        ::close(_out);
        _reader.join();
    }

    // Only queues the atom; the pipe is written on the writer thread, so a full pipe does not hold
    // up the caller.
    void writeAtom(const Atom::Ptr& atom) override
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _queue.push_back(atom);
        _queueChanged.notify_one();
    }

    // Polls, so the measured time can run over by about one 200-microsecond sleep.
    void waitUntilAllAccepted()
    {
        while (pendingCount(STREAM) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    void writeLoop()
    {
        for (;;)
        {
            Atom::Ptr atom;
            {
                std::unique_lock<std::mutex> lock(_queueMutex);
                // The predicate is checked under the same mutex that guards _stopping and _queue,
                // so no wakeup is lost.
                _queueChanged.wait(lock, [this] { return _stopping || !_queue.empty(); });
                // An empty queue here means stopping was asked for; atoms still queued at that
                // point are written first.
                if (_queue.empty())
                    return;
                atom = _queue.front();
                _queue.pop_front();
            }
            // Framing and writing happen after the lock is released, so writeAtom can go on
            // queueing meanwhile.
            const std::vector<char> frame = frameAtom(*atom);
            if (!writeFully(_out, frame.data(), frame.size()))
                return;
        }
    }

    // Runs processAtom on this thread while the main thread calls pushAtom and pendingCount, so
    // the stream manager is used from two threads at once. Bodies that yield no atom are skipped.
    void readLoop()
    {
        std::vector<char> body;
        while (readFrame(_in, body))
        {
            if (Atom::Ptr atom = atomFromFrameBody(body.data(), body.size()))
                processAtom(atom);
        }
    }

    int _out;
    int _in;
    std::mutex _queueMutex;
    std::condition_variable _queueChanged;
    std::deque<Atom::Ptr> _queue;
    bool _stopping = false;
    std::thread _writer;
    std::thread _reader;
};

// Returns 0 if the pipes cannot be made or the receiver fails. The caller keeps its references to
// frame and caps; each push takes a further one.
double protocolFramesPerSecond(GstBuffer* frame, GstCaps* caps)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        return 0;
    // Fork before Sender starts its threads, as the child inherits only the calling thread. Each
    // side then closes the pipe ends it does not use; otherwise end of input would never be seen.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        receive(toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    double seconds = 0;
    {
        // The enclosing block must end before waitpid: Sender's destructor closes the pipe, which
        // is what lets the receiver exit.
        Sender sender(toChild[1], fromChild[0]);
        // A few frames first, so that regions and mappings exist on both sides.
        for (int i = 0; i < 12; ++i)
            sender.pushAtom(new InputDataAtom(STREAM, gst_caps_ref(caps), nullptr, gst_buffer_ref(frame)), true, true);
        // Start the clock with nothing pending, so that no warm-up frame is counted.
        sender.waitUntilAllAccepted();

        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < FRAMES; ++i)
            sender.pushAtom(new InputDataAtom(STREAM, gst_caps_ref(caps), nullptr, gst_buffer_ref(frame)), true, true);
        // Time runs until the last frame is accepted, not merely queued.
        sender.waitUntilAllAccepted();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        std::fprintf(stderr, "receiver failed (status %d)\n", status);
        return 0;
    }
    return FRAMES / seconds;
}

double memcpyFramesPerSecond()
{
    // Filling the vectors touches their pages, so page faults stay out of the timed loop. The slot
    // stands in for the shared memory between the two sides.
    std::vector<char> source(FRAME, 1);
    std::vector<char> slot(FRAME, 2);
    std::vector<char> destination(FRAME, 3);
    for (int i = 0; i < 12; ++i)
    {
        std::memcpy(slot.data(), source.data(), FRAME);
        std::memcpy(destination.data(), slot.data(), FRAME);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i)
    {
        // Changing a byte on every pass keeps the copies from being identical, and the volatile
        // read after the loop keeps their result in use, so the compiler cannot drop them.
        source[i % FRAME] = static_cast<char>(i);
        std::memcpy(slot.data(), source.data(), FRAME);
        std::memcpy(destination.data(), slot.data(), FRAME);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    volatile char sink = destination[FRAMES % FRAME];
    (void)sink;
    return FRAMES / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    ::signal(SIGPIPE, SIG_IGN);

    GstBuffer* frame = gst_buffer_new_allocate(nullptr, FRAME, nullptr);
    gst_buffer_memset(frame, 0, 0x80, FRAME);
    GstCaps* caps = gst_caps_from_string(
        "video/x-raw, format=(string)I420, width=(int)1920, height=(int)1080, framerate=(fraction)30/1");

    // Alternate the two measurements and keep the best of each, so that a busy moment of the
    // machine does not decide the ratio.
    double ours = 0;
    // Starting from 0 lets a failed round, which also reports 0, lose to any good one.
    double bound = 0;
    for (int round = 0; round < 3; ++round)
    {
        ours = std::max(ours, protocolFramesPerSecond(frame, caps));
        bound = std::max(bound, memcpyFramesPerSecond());
    }
    std::printf("encoder protocol, 1080p I420, window of %zu: %.1f frames/s\n", StreamManager::WINDOW, ours);
    std::printf("two memcpy per frame into warm buffers:     %.1f frames/s\n", bound);
    std::printf("ratio: %.2fx (goal: at least 0.50x)\n", bound > 0 ? ours / bound : 0.0);

    gst_caps_unref(caps);
    gst_buffer_unref(frame);
    // Only a missing measurement fails the run; the 0.50 goal is printed but not enforced.
    return ours > 0 ? 0 : 1;
}
