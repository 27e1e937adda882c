// Turns the path of a media file into a fresh MediaInfo by running the media analyser on the
// caller's thread. Requests for one path share one analysis and each caller gets its own copy;
// at most three analyses run at once, the rest wait in request order. Every analysis is
// bounded in time and recorded in the crash blacklist while it runs. Thread-safe.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/MediaInfoBlacklist.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <functional>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MediaInfoCreator
{
    TAVR_DECLARE_LOGGING_OWN_TAG("core.mediaInfo")
public:
    typedef std::function<Foundation::AutoPtr<Transcoding::MediaAnalyzer>(const Foundation::String& path)>
        AnalyzerFactory;

    // Milliseconds of the waits of one analysis.
    struct Limits
    {
        long firstPass = 30000;
        long firstPassNetwork = 60000;
        long grace = 1500;
        long graceNetwork = 3000;
        long thumbnailPass = 10000;
    };

    // The blacklist in "Data/MediaBlacklist.db", the GStreamer analyser and the standard limits.
    MediaInfoCreator();
    // For tests: another blacklist file, analyser and limits.
    MediaInfoCreator(const Foundation::String& blacklistPath, const AnalyzerFactory& factory, const Limits& limits);
    ~MediaInfoCreator();

    // Blocks until the answer is known. Empty when the analysis gave nothing, took too long
    // (timedOut) or was cancelled (cancelled); a blacklisted file gets a transient record with
    // "File has caused server crash.".
    MediaInfo::Ptr createMediaInfo(const Foundation::String& path, bool& cancelled, bool& timedOut);
    // Counts one cancel request for the path's task.
    void cancelCreateMediaInfo(const Foundation::String& path);
    // Cancels every pending and running task.
    void cancelAll();

    MediaInfoBlacklist& blacklist() { return *_blacklist; }

    // Diagnostics: the requesters that joined the path's task, and whether it waits for a slot.
    int requestersOf(const Foundation::String& path);
    bool isWaitingForSlot(const Foundation::String& path);

    // Two leading backslashes, a "/Volumes/" path other than the system disk, or a folder on a
    // network or user-space file system.
    static bool isOnNetworkShare(const Foundation::String& path);
    // Whether a statfs f_type names a network or user-space file system.
    static bool isNetworkFileSystemType(long type);

    Logging::Tag tavr_getLoggingTag() const { return Logging::Tag("analyze", 0); }

private:
    class Task
    {
        TAVR_DECLARE_LOGGING_OWN_TAG("core.mediaInfo")
    public:
        enum CancelResult
        {
            NOT_CANCELLED = 0,
            CANCELLED = 1
        };

        Task(const Foundation::String& path);

        void analyze(Poco::FastMutex& mutex, MediaInfoBlacklist& blacklist, const AnalyzerFactory& factory,
                     const Limits& limits);
        bool release(MediaInfo::Ptr& result, bool& cancelled, bool& timedOut);
        CancelResult cancel();
        void logParsingErrors(const MediaInfo::Ptr& mediaInfo);
        Logging::Tag tavr_getLoggingTag() const { return loggingTag; }

        Foundation::String path;
        int users;
        int cancelRequests;
        bool cancelled;
        bool timedOut;
        Poco::Event finished;
        MediaInfo::Ptr result;
        const Foundation::Future<Transcoding::MediaAnalyzer::Result>* currentFuture;
        Logging::Tag loggingTag;
    };

    Task* taskForPath(const Foundation::String& path) const;
    bool isPending(const Foundation::String& path) const;
    void processPending();

    Foundation::Set<Task*> _running;
    Foundation::List<Task*> _pending;
    Poco::FastMutex _mutex;
    Poco::Condition _condition;
    Foundation::AutoPtr<MediaInfoBlacklist> _blacklist;
    AnalyzerFactory _factory;
    Limits _limits;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
