// Finds the key frames of a file's video stream (the boundaries of passed-through segments) and
// keeps them with the file's media information in the media information store, so that an
// unchanged file is indexed once. Runs on two threads of its own, which its destructor stops.
// A process-wide singleton (tests make their own); any thread may call it.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/KeyFrameReader.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

class KeyFrameIndexer
{
    TAVR_DECLARE_LOGGING("core.mediaInfo")

public:
    enum State
    {
        INDEXED,       // times holds the key frames
        NOT_INDEXABLE, // the file has no key frames the index could find (see MediaInfo::keyFrameTimes)
        PENDING        // no index yet: the run has not ended in time
    };

    struct Result
    {
        State state = PENDING;
        std::vector<Poco::Int64> times;
    };

    // How a file is read for its key frames; a set stop flag asks it to give up (by throwing
    // Foundation::OperationCancelledException).
    typedef std::function<KeyFrameIndex(const std::string& path, const std::atomic<bool>& stop)> Read;

    static KeyFrameIndexer& instance();

    // Keeps its results in the process-wide store.
    KeyFrameIndexer();
    // For tests: another store, which must outlive the indexer, and another way to read files.
    explicit KeyFrameIndexer(MediaInfoStore& store, Read read = Read());
    // Stops the runs (a run stops at its next read) and waits for the threads.
    ~KeyFrameIndexer();

    KeyFrameIndexer(const KeyFrameIndexer&) = delete;
    KeyFrameIndexer& operator=(const KeyFrameIndexer&) = delete;

    // Starts indexing the file in the background unless its information already holds the index
    // or has no video stream; returns at once. mediaInfo is copied, never changed: it becomes the
    // file's store entry when the store has none.
    void indexInBackground(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo);

    // The file's key-frame times (MediaInfo::keyFrameTimes): at once when the information holds
    // them or an earlier run found them for the unchanged file, else after waiting up to timeoutMs
    // for an indexing run (started here, or moved to the front of the queue); empty when none came
    // in time or the file could not be indexed. mediaInfo is not changed.
    std::vector<Poco::Int64> keyFrameTimes(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo,
                                           long timeoutMs);
    // The same, telling "could not be indexed" from "not ready in time".
    Result keyFrameIndex(const Foundation::String& path, const MediaInfo::Ptr& mediaInfo, long timeoutMs);

    // Waits until no run is queued or running; false when timeoutMs passed first.
    bool waitUntilIdle(long timeoutMs);
    // How many times a file was read for its key frames (not answered from memory or the store).
    int readsDone() const { return _reads.load(); }

private:
    struct Job
    {
        std::string path;
        MediaInfo::Ptr copy; // what the caller knew of the file, or empty
        bool running = false;
        bool done = false;
        Result result;
    };
    typedef std::shared_ptr<Job> JobPtr;

    struct Known
    {
        Poco::UInt64 size;
        Poco::Timestamp modified;
        Result result;
    };

    static Result fromMediaInfo(const MediaInfo::Ptr& mediaInfo);
    // With _mutex held: the job of the path, queued or running, made when there is none.
    JobPtr jobFor(const std::string& path, const MediaInfo::Ptr& mediaInfo, bool urgent);
    // With _mutex held: an earlier result for the file as it is now.
    bool knownResult(const std::string& path, Poco::UInt64 size, const Poco::Timestamp& modified, Result& result) const;
    void remember(const std::string& path, Poco::UInt64 size, const Poco::Timestamp& modified, const Result& result);
    void work();
    void run(Job& job);
    // Adds the result to the file's store entry.
    void keep(const MediaInfoStore::Key& key, const MediaInfo::Ptr& copy, const Result& result);

    MediaInfoStore* _store; // null: the process-wide store
    Read _read;
    std::atomic<bool> _stopping;
    std::atomic<int> _reads;

    mutable std::mutex _mutex; // guards the members below
    std::condition_variable _changed; // a job was queued, a job ended, or stopping
    std::deque<JobPtr> _queue;
    std::map<std::string, JobPtr> _jobs; // queued or running, by path
    int _running;
    std::map<std::string, Known> _known; // the latest results, by path
    std::list<std::string> _knownOrder;  // the paths of _known, oldest first
    std::vector<std::thread> _threads;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
