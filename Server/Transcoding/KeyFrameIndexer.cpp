/*
 * Finds the key-frame times of video files on up to two worker threads and hands them to callers
 * that wait for a limited time or not at all. A request goes through jobFor, which keeps one job
 * per path; work takes jobs from the queue and run answers each from memory, from the store or by
 * reading the file. One mutex guards the jobs, the queue and the remembered results, and is
 * released while a file is read. One condition variable wakes both idle workers and waiting
 * callers. Results are tied to the file's size and modification time, so a changed file is looked
 * at afresh.
 */
#include "Server/Transcoding/KeyFrameIndexer.h"

#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/OperationCancelledException.h"
#include "Server/Transcoding/KeyFrameInput.h"
#include "Server/Transcoding/KeyFrameReader.h"

#include <Poco/Exception.h>

#include <chrono>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// Runs at once: one file waited for need not wait behind a long scan of another.
const std::size_t THREADS = 2;
// Results kept in memory, the latest ones; the store keeps them all.
const std::size_t KNOWN_FILES = 256;
// As the live sessions describe the files they play, so that store keys agree.
const int FILE_INFO_OPTIONS =
    Foundation::FileInfoProvider::RESOLVE_SYMBOLIC_LINKS | Foundation::FileInfoProvider::RESOLVE_ALIASES;

const char* methodName(KeyFrameIndex::Method method)
{
    switch (method)
    {
    case KeyFrameIndex::CONTAINER_INDEX:
        return "container index";
    case KeyFrameIndex::SCAN:
        return "scan";
    default:
        return "none";
    }
}

KeyFrameIndex readFile(const std::string& path, const std::atomic<bool>& stop)
{
    // The flag is passed by address: it belongs to the indexer, whose destructor joins the workers
    // and so outlives each read.
    KeyFrameInput input(path, &stop);
    return KeyFrameReader::read(input);
}

} // namespace

KeyFrameIndexer& KeyFrameIndexer::instance()
{
    static KeyFrameIndexer indexer;
    return indexer;
}

// A null _store stands for MediaInfoStore::instance(), which is looked up at each use.
KeyFrameIndexer::KeyFrameIndexer()
    : _store(nullptr), _read(readFile), _stopping(false), _reads(0), _running(0)
{
}

KeyFrameIndexer::KeyFrameIndexer(MediaInfoStore& store, Read read)
    : _store(&store), _read(read ? read : Read(readFile)), _stopping(false), _reads(0), _running(0)
{
}

KeyFrameIndexer::~KeyFrameIndexer()
{
    {
        // Set under the mutex, so that a worker between testing its condition and falling asleep
        // cannot miss the wake-up. The lock must be gone before the joins, since the workers need
        // it to finish.
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    for (std::thread& thread : _threads)
        thread.join();
}

// Tells three cases apart: no index recorded leaves the result PENDING, a recorded but empty one
// means NOT_INDEXABLE, and one with times means INDEXED.
KeyFrameIndexer::Result KeyFrameIndexer::fromMediaInfo(const MediaInfo::Ptr& mediaInfo)
{
    Result result;
    if (mediaInfo && mediaInfo->hasKeyFrameTimes())
    {
        result.times = mediaInfo->keyFrameTimes();
        result.state = result.times.empty() ? NOT_INDEXABLE : INDEXED;
    }
    return result;
}

void KeyFrameIndexer::indexInBackground(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo)
{
    if (!mediaInfo || !mediaInfo->videoStream() || !mediaInfo->errors.empty() || mediaInfo->hasKeyFrameTimes())
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_stopping)
        jobFor(path.str(), mediaInfo, false);
}

// An empty list means either that the file has no usable index or that the time ran out;
// keyFrameIndex tells which.
std::vector<Poco::Int64> KeyFrameIndexer::keyFrameTimes(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo,
                                                        long timeoutMs)
{
    return keyFrameIndex(path, mediaInfo, timeoutMs).times;
}

KeyFrameIndexer::Result KeyFrameIndexer::keyFrameIndex(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo,
                                                       long timeoutMs)
{
    Result result = fromMediaInfo(mediaInfo);
    if (result.state != PENDING)
        return result;
    if (mediaInfo && !mediaInfo->videoStream())
    {
        result.state = NOT_INDEXABLE;
        return result;
    }
    Foundation::FileInfo file;
    try
    {
        file = Foundation::FileInfoProvider::instance().fileInfoForPath(path, FILE_INFO_OPTIONS);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("No key frames for %s: %s", path.c_str(), e.displayText().c_str());
        result.state = NOT_INDEXABLE;
        return result;
    }

    std::unique_lock<std::mutex> lock(_mutex);
    // On a miss knownResult leaves the result untouched, so during shutdown the caller gets
    // PENDING.
    if (knownResult(path.str(), file.size, file.modificationTime, result) || _stopping)
        return result;
    JobPtr job = jobFor(path.str(), mediaInfo, true);
    // A time-out of zero or less does not wait, yet the job stays queued. After a time-out it runs
    // on too, and a later call joins it or finds its result remembered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    _changed.wait_until(lock, deadline, [&] { return job->done || _stopping; });
    if (job->done)
        return job->result;
    TAVR_INFO("Key frames of %s not indexed within %ld ms", path.c_str(), timeoutMs);
    return Result();
}

bool KeyFrameIndexer::waitUntilIdle(long timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _jobs.empty(); });
}

// The caller must hold _mutex. A path already queued or running gets its existing job back, so
// several callers can wait for one read.
KeyFrameIndexer::JobPtr KeyFrameIndexer::jobFor(const std::string& path, const MediaInfo::Ptr& mediaInfo, bool urgent)
{
    auto found = _jobs.find(path);
    if (found != _jobs.end())
    {
        const JobPtr& job = found->second;
        // An urgent request moves a waiting job to the front. A running job has already left the
        // queue, and putting it back would run it twice.
        if (urgent && !job->running)
        {
            for (auto queued = _queue.begin(); queued != _queue.end(); ++queued)
                if (*queued == job)
                {
                    _queue.erase(queued);
                    break;
                }
            _queue.push_front(job);
        }
        if (!job->copy && mediaInfo)
            job->copy = mediaInfo->deepCopy();
        return job;
    }
    JobPtr job = std::make_shared<Job>();
    job->path = path;
    // The worker gets a copy of its own, because keep may strip streams from it and set the times
    // while the caller goes on using the original.
    if (mediaInfo)
        job->copy = mediaInfo->deepCopy();
    _jobs[path] = job;
    if (urgent)
        _queue.push_front(job);
    else
        _queue.push_back(job);
    // Starts a thread only when there is more work than threads: with one thread busy and one job
    // queued, 1 < 1 + 1 starts the second; with that thread idle, 1 < 0 + 1 fails and it takes the
    // job itself.
    if (_threads.size() < THREADS && _threads.size() < std::size_t(_running) + _queue.size())
        _threads.emplace_back(&KeyFrameIndexer::work, this);
    // Waiting callers share this condition variable, so waking just one thread could reach a
    // caller instead of a worker.
    _changed.notify_all();
    return job;
}

// The caller must hold _mutex.
bool KeyFrameIndexer::knownResult(const std::string& path, Poco::UInt64 size, const Poco::Timestamp& modified,
                                  Result& result) const
{
    auto found = _known.find(path);
    if (found == _known.end() || found->second.size != size || found->second.modified != modified)
        return false;
    result = found->second.result;
    return true;
}

// Takes _mutex itself, so it must not be called with the lock held.
void KeyFrameIndexer::remember(const std::string& path, Poco::UInt64 size, const Poco::Timestamp& modified,
                               const Result& result)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // A path may stand in the order only once; a stale earlier position would later evict the
    // fresh result.
    if (_known.count(path))
        _knownOrder.remove(path);
    _known[path] = Known{size, modified, result};
    _knownOrder.push_back(path);
    // The 257th path pushes out the one stored longest ago; lookups do not renew an entry.
    if (_known.size() > KNOWN_FILES)
    {
        _known.erase(_knownOrder.front());
        _knownOrder.pop_front();
    }
}

void KeyFrameIndexer::work()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _changed.wait(lock, [&] { return _stopping || !_queue.empty(); });
        // Stopping comes before the queue: jobs still waiting are left undone.
        if (_stopping)
            return;
        JobPtr job = _queue.front();
        _queue.pop_front();
        job->running = true;
        ++_running;
        // run takes the mutex itself and may read for long, so it must be entered unlocked.
        lock.unlock();
        run(*job);
        lock.lock();
        // Set under the lock and only after run has filled the result, which waiting callers read
        // once they see done.
        job->done = true;
        --_running;
        auto found = _jobs.find(job->path);
        if (found != _jobs.end() && found->second == job)
            _jobs.erase(found);
        _changed.notify_all();
    }
}

void KeyFrameIndexer::run(Job& job)
{
    const Foundation::String path(job.path);
    try
    {
        const Foundation::FileInfo file = Foundation::FileInfoProvider::instance().fileInfoForPath(path, FILE_INFO_OPTIONS);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (knownResult(job.path, file.size, file.modificationTime, job.result))
                return;
        }
        MediaInfoStore& store = _store ? *_store : MediaInfoStore::instance();
        const MediaInfoStore::Key key(file);
        const MediaInfo::Ptr stored = store.loadMediaInfo(key).mediaInfo;
        if (stored && stored->hasKeyFrameTimes())
        {
            job.result = fromMediaInfo(stored);
            remember(job.path, file.size, file.modificationTime, job.result);
            return;
        }

        ++_reads;
        // Poco counts elapsed time in microseconds, hence the division by 1000 below: 2,500,000 is
        // logged as 2500 ms.
        const Poco::Timestamp started;
        const KeyFrameIndex index = _read(job.path, _stopping);
        Result result;
        result.times = index.times;
        result.state = result.times.empty() ? NOT_INDEXABLE : INDEXED;

        // A file still being written is indexed again once it has settled.
        const Foundation::FileInfo after = Foundation::FileInfoProvider::instance().fileInfoForPath(path, FILE_INFO_OPTIONS);
        if (after.size != file.size || after.modificationTime != file.modificationTime)
        {
            TAVR_WARNING("%s changed while its key frames were indexed", path.c_str());
            // Neither stored nor remembered, so this answer holds only for the callers now waiting
            // and the next request reads the file again.
            job.result.state = NOT_INDEXABLE;
            return;
        }
        if (result.state == INDEXED)
            TAVR_INFO("Indexed %u key frames of %s in %d ms (%s)", unsigned(result.times.size()), path.c_str(),
                      int(started.elapsed() / 1000), methodName(index.method));
        else
            TAVR_WARNING("No key frames indexed in %s: %s", path.c_str(), index.problem.c_str());
        // An empty result is remembered as well, which spares an unchanged file without key frames
        // a second read.
        keep(key, job.copy, result);
        remember(job.path, file.size, file.modificationTime, result);
        job.result = result;
    }
    catch (const Foundation::OperationCancelledException&)
    {
        // A cancelled read says nothing about the file, so the result goes back to PENDING.
        job.result = Result();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Could not index the key frames of %s: %s", path.c_str(), e.displayText().c_str());
        job.result = Result();
        // Only this job fails: nothing is remembered, and a later request tries again.
        job.result.state = NOT_INDEXABLE;
    }
    catch (const std::exception& e)
    {
        TAVR_WARNING("Could not index the key frames of %s: %s", path.c_str(), e.what());
        job.result = Result();
        job.result.state = NOT_INDEXABLE;
    }
}

void KeyFrameIndexer::keep(const MediaInfoStore::Key& key, const MediaInfo::Ptr& copy, const Result& result)
{
    MediaInfoStore& store = _store ? *_store : MediaInfoStore::instance();
    // The stored entry gains the index; without one, what the caller knew of the file becomes it.
    MediaInfo::Ptr entry = store.loadMediaInfo(key).mediaInfo;
    if (!entry)
    {
        // Without a stored entry, only a lasting description free of errors may become one;
        // otherwise the result stays in memory alone.
        if (!copy || copy->transient || !copy->errors.empty())
            return;
        entry = copy;
        for (const MediaInfo::Stream::Ptr& stream : entry->streamsOfType(MediaInfo::Stream::SubtitleReference))
            entry->removeStream(stream);
    }
    if (!entry->videoStream())
        return;
    entry->setKeyFrameTimes(result.times);
    store.storeMediaInfo(key, entry);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
