// A Transcoder without a pipeline for driving transcoding states: it records what the state
// asks of the pipeline and delivers muxer output from threads of its own with the pipeline's
// TranscodingMutex held, as streaming threads do. Header-only; link `transcoding`.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Transcoding/Transcoder.h"
#include "Server/Transcoding/TranscodingMutex.h"
#include "Server/Transcoding/TranscodingQuirks.h"

#include <Poco/ScopedLock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace PelloroTest {

using Vantrell::Halvern::Transcoding::Transcoder;
using Vantrell::Halvern::Transcoding::TranscodingMutex;
using Vantrell::Halvern::Transcoding::TranscodingQuirks;

// One muxer delivery: bytes with a stream time and/or an own segment number.
class FakeData : public Transcoder::Delegate::Data
{
public:
    static constexpr Poco::UInt64 NO_TIME = ~Poco::UInt64(0);

    FakeData(const std::string& bytes, Poco::UInt64 timestamp, int segmentIndex = -1)
        : _bytes(bytes), _timestamp(timestamp), _segmentIndex(segmentIndex)
    {
    }

    // At a time in seconds.
    static FakeData at(double seconds, const std::string& bytes)
    {
        return FakeData(bytes, Poco::UInt64(seconds * 1e9));
    }
    // Output of a muxer that cuts at key units, at a time in seconds: a key unit that begins
    // segment `starts`, or (Data::CONTINUES_SEGMENT) the rest of the output.
    static FakeData cut(double seconds, const std::string& bytes, int starts)
    {
        FakeData data(bytes, Poco::UInt64(seconds * 1e9));
        data._startsSegment = starts;
        return data;
    }

    Vantrell::Foundation::Pick<Vantrell::Foundation::Vector<unsigned char>> segmentData(bool first) const override
    {
        firstFlags.push_back(first);
        Vantrell::Foundation::Vector<unsigned char> bytes;
        bytes->assign(_bytes.begin(), _bytes.end());
        return Vantrell::Foundation::Pick<Vantrell::Foundation::Vector<unsigned char>>(std::move(bytes));
    }
    Poco::UInt64 timestamp() const override { return _timestamp; }
    Poco::Int32 segmentIndex() const override { return _segmentIndex; }
    Poco::Int32 startsSegment() const override { return _startsSegment; }

    // The flag of every segmentData call.
    mutable std::vector<bool> firstFlags;

private:
    std::string _bytes;
    Poco::UInt64 _timestamp;
    int _segmentIndex;
    Poco::Int32 _startsSegment = CUT_BY_TIME;
};

class FakeTranscoder : public Transcoder
{
public:
    typedef Vantrell::Foundation::Set<Vantrell::Foundation::String> Names;

    // Pipeline calls, as a log of lines ("disable", "position 35", "pause 1000").
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        return _calls;
    }
    std::vector<double> positions() const
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        return _positions;
    }
    std::vector<Poco::UInt64> advances() const
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        return _advances;
    }
    // Calls into the pipeline made while the caller still held the TranscodingMutex.
    int callsUnderLock() const { return _callsUnderLock; }

    void disableOutputUntilPositionIsSet() override { pipelineCall("disable"); }
    void setPosition(double seconds) override
    {
        pipelineCall("position " + std::to_string(seconds));
        std::function<void(double)> moving;
        {
            std::lock_guard<std::mutex> guard(_recordMutex);
            _positions.push_back(seconds);
            _positionThreads.push_back(std::this_thread::get_id());
            moving = onPosition;
        }
        if (moving)
            moving(seconds);
    }
    // Runs inside every setPosition, after it was recorded, as the pipeline's own work there (a
    // flush, a wait); set before the state is used.
    std::function<void(double)> onPosition;
    // The threads setPosition ran on, in order.
    std::vector<std::thread::id> positionThreads() const
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        return _positionThreads;
    }
    void temporarilyPauseOtherTranscodersFromSameClient(int milliseconds) override
    {
        record("pause " + std::to_string(milliseconds));
    }
    // Called with the TranscodingMutex held, as the real one is.
    void pipelineDidAdvance(Poco::UInt64 position) override
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        _advances.push_back(position);
    }
    TranscodingQuirks& transcodingQuirks() override { return _quirks; }
    TranscodingMutex& mutex() override { return _mutex; }

    // Streaming-thread side: each runs on the calling thread with the TranscodingMutex held and
    // reaches the delegate only while it lives, as a muxer segment does.
    void deliver(const Names& names, const FakeData& data)
    {
        withDelegate([&](Delegate& d) { d.newData(names, Delivered(data, _flushing)); });
    }
    // The muxer's output starts (true) or stops flushing, as a flush seen at its sink: the
    // delegate hears of the start, and deliveries are outdated until the stop.
    void flush(const Names& names, bool starts)
    {
        Poco::ScopedLock<TranscodingMutex> lock(_mutex);
        _flushing = starts;
        Vantrell::Foundation::AutoPtr<Delegate> target = delegate().get();
        if (starts && !target.isNull())
            target->outputFlushing(names);
    }
    void endOfStream(const Names& names) { withDelegate([&](Delegate& d) { d.eos(names); }); }
    void fail(const std::string& text) { withDelegate([&](Delegate& d) { d.error(text); }); }
    void sample(const Names& names, Poco::UInt64 position)
    {
        withDelegate([&](Delegate& d) { d.receivedSample(names, position); });
    }

protected:
    ~FakeTranscoder() override = default;

private:
    // A delivery as a muxer segment hands it on: outdated while the output flushes.
    class Delivered : public Delegate::Data
    {
    public:
        Delivered(const FakeData& data, const bool& flushing) : _data(data), _flushing(flushing) {}
        Vantrell::Foundation::Pick<Vantrell::Foundation::Vector<unsigned char>> segmentData(bool first) const override
        {
            return _data.segmentData(first);
        }
        Poco::UInt64 timestamp() const override { return _data.timestamp(); }
        Poco::Int32 segmentIndex() const override { return _data.segmentIndex(); }
        Poco::Int32 startsSegment() const override { return _data.startsSegment(); }
        bool outdated() const override { return _flushing; }

    private:
        const FakeData& _data;
        const bool& _flushing;
    };

    void withDelegate(const std::function<void(Delegate&)>& call)
    {
        Poco::ScopedLock<TranscodingMutex> lock(_mutex);
        Vantrell::Foundation::AutoPtr<Delegate> target = delegate().get();
        if (!target.isNull())
            call(*target);
    }

    // The real pipeline takes the TranscodingMutex in these calls: a caller still holding it
    // would deadlock there. Counted instead of hanging the test.
    void pipelineCall(const std::string& line)
    {
        if (_mutex.tryLock(2000))
            _mutex.unlock();
        else
            ++_callsUnderLock;
        record(line);
    }

    void record(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(_recordMutex);
        _calls.push_back(line);
    }

    TranscodingMutex _mutex;
    TranscodingQuirks _quirks; // guarded by _mutex, as in the real transcoder
    bool _flushing = false;    // guarded by _mutex
    mutable std::mutex _recordMutex; // guards the records
    std::vector<std::string> _calls;
    std::vector<double> _positions;
    std::vector<std::thread::id> _positionThreads;
    std::vector<Poco::UInt64> _advances;
    std::atomic<int> _callsUnderLock{0};
};

// Runs one piece of work on a thread of its own (a streaming thread, a reader) and lets the
// test wait for it with a bound.
class WorkerThread
{
public:
    explicit WorkerThread(std::function<void()> work)
        : _thread([this, work] {
              work();
              std::lock_guard<std::mutex> guard(_mutex);
              _done = true;
              _doneCondition.notify_all();
          })
    {
    }

    ~WorkerThread()
    {
        if (_thread.joinable())
            _thread.join();
    }

    bool done() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _done;
    }

    // True when the work ended within the time.
    bool waitDone(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> guard(_mutex);
        return _doneCondition.wait_for(guard, limit, [this] { return _done; });
    }

private:
    mutable std::mutex _mutex; // guards _done
    std::condition_variable _doneCondition;
    bool _done = false;
    std::thread _thread; // last: starts once the members above exist
};

// Polls a condition until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace PelloroTest
