/*
 * Runs media analyses on the threads of their requesters, at most a few at a time, and shares one
 * run among requests for the same path. createMediaInfo finds or queues a task, processPending
 * gives it a slot, the first requester through runs Task::analyze and the others wait for its
 * finished event. Each then calls release, and the last one deletes the task and frees the slot.
 * Cancelling takes a task off the lists but leaves its deletion to the requesters. One mutex
 * guards lists and tasks; analyze gives it up during its long waits.
 */
#include "Server/Transcoding/MediaInfoCreator.h"
#include "Server/Transcoding/ImageUtils.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <sys/vfs.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::AutoPtr;
using Foundation::String;
using Transcoding::MediaAnalyzer;

namespace {

// Counts tasks in _running, where a task stays until its last requester has released it or it is
// cancelled.
const int MAX_RUNNING = 3;
// In seconds, like THUMBNAIL_MAX_OFFSET. The comparison is strict, so a file of exactly 30 s keeps
// the image of the first pass.
const double THUMBNAIL_MIN_DURATION = 30.0;
const int THUMBNAIL_MAX_OFFSET = 180;
const int SNAPSHOT_MAX_WIDTH = 1920;
const int SNAPSHOT_QUALITY = 97;

// Atomic because each creator has a mutex of its own while the counter is common to them all. Task
// tags start at 1; the creator logs with 0.
std::atomic<int> taskCounter(0);

// Video is decoded because the snapshot needs a picture; accurate seeking is off.
AutoPtr<MediaAnalyzer> createGstAnalyzer(const String& path)
{
    return MediaAnalyzer::create(path, false, true, Transcoding::Image::BGRx);
}

bool hasNumericDuration(const MediaInfo& info)
{
    return info.hasProperty(MediaInfo::PROP_DURATION, Value::eTypeNumber);
}

} // namespace

MediaInfoCreator::MediaInfoCreator()
    : _blacklist(new MediaInfoBlacklist()), _factory(createGstAnalyzer)
{
}

MediaInfoCreator::MediaInfoCreator(const String& blacklistPath, const AnalyzerFactory& factory, const Limits& limits)
    : _blacklist(new MediaInfoBlacklist(blacklistPath)), _factory(factory), _limits(limits)
{
}

MediaInfoCreator::~MediaInfoCreator()
{
    // Nobody releases the creator while analyses run; tasks still listed belong to nobody.
    for (Task* task : _pending)
        delete task;
    for (Task* task : _running)
        delete task;
}

MediaInfo::Ptr MediaInfoCreator::createMediaInfo(const String& path, bool& cancelled, bool& timedOut)
{
    // Checked before any task exists, so a blacklisted file neither takes a slot nor is opened.
    if (_blacklist->isBlacklisted(path))
    {
        TAVR_WARNING("File %s is blacklisted because it likely caused crash before.", path.c_str());
        MediaInfo::Ptr info(new MediaInfo());
        info->errors.insert("File has caused server crash.");
        info->transient = true;
        cancelled = false;
        return info;
    }

    MediaInfo::Ptr result;
    Poco::FastMutex::ScopedLock lock(_mutex);
    Task* task = taskForPath(path);
    if (!task)
    {
        task = new Task(path);
        _pending->push_back(task);
        // With a free slot the new task moves to _running at once, and the loop below does not
        // wait.
        processPending();
    }
    // Waits for this very task: a cancelled one leaves the list and wakes us too.
    while (std::find(_pending.begin(), _pending.end(), task) != _pending.end())
        _condition.wait(_mutex);

    // Counted only after the wait for a slot. The first requester to get here sees 0 and runs the
    // analysis; later ones see a higher number and join it.
    int users = task->users++;
    if (users != 0)
    {
        // The lock must be open while waiting, as the analysing thread needs it to finish, and
        // held again before the scoped lock releases it on return.
        _mutex.unlock();
        task->finished.wait();
        _mutex.lock();
    }
    else
    {
        task->analyze(_mutex, *_blacklist, _factory, _limits);
    }

    // Until the last release the task can still be found by its path, so a request that comes
    // after the analysis but before that gets the finished result.
    if (task->release(result, cancelled, timedOut))
    {
        // After a cancel the task is already off the list and this erases nothing.
        _running->erase(task);
        delete task;
        processPending();
    }
    return result;
}

void MediaInfoCreator::cancelCreateMediaInfo(const String& path)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    Task* task = taskForPath(path);
    if (task && task->cancel() == Task::CANCELLED)
    {
        // The task may be on either list, and removing it from the other does nothing. It is not
        // deleted here because its requesters still hold the pointer.
        _running->erase(task);
        _pending->remove(task);
        processPending();
        // Requesters of a cancelled pending task wait on the condition: let them return.
        _condition.broadcast();
    }
}

void MediaInfoCreator::cancelAll()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Remembered now because the list is empty by the time of the broadcast. Requesters of running
    // tasks are woken by Task::cancel itself.
    bool hadPending = !_pending.empty();
    while (!_pending.empty())
    {
        Task* task = _pending->front();
        // Repeats until the requests match the users: a task with three users takes three calls, a
        // pending one with none takes one.
        while (task->cancel() != Task::CANCELLED)
        {
        }
        _pending->pop_front();
    }
    while (!_running.empty())
    {
        Task* task = *_running.begin();
        while (task->cancel() != Task::CANCELLED)
        {
        }
        _running->erase(task);
    }
    if (hadPending)
        _condition.broadcast();
}

// Requesters still waiting for a slot are not counted yet, so a pending task gives 0, as does an
// unknown path.
int MediaInfoCreator::requestersOf(const String& path)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    Task* task = taskForPath(path);
    return task ? task->users : 0;
}

bool MediaInfoCreator::isWaitingForSlot(const String& path)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return isPending(path);
}

// The caller must hold _mutex, which is not recursive; the same goes for isPending and
// processPending.
MediaInfoCreator::Task* MediaInfoCreator::taskForPath(const String& path) const
{
    for (Task* task : _running)
        if (task->path == path)
            return task;
    for (Task* task : _pending)
        if (task->path == path)
            return task;
    return nullptr;
}

bool MediaInfoCreator::isPending(const String& path) const
{
    for (Task* task : _pending)
        if (task->path == path)
            return true;
    return false;
}

// Fills the free slots from the front of the queue. With two running and three pending tasks the
// first one moves and two stay. All waiters are woken because each has to look for its own task.
void MediaInfoCreator::processPending()
{
    bool started = false;
    for (auto it = _pending.begin(); it != _pending.end();)
    {
        if (_running.size() < size_t(MAX_RUNNING))
        {
            // Inserted before the erase, which invalidates the iterator; erase returns the next
            // one.
            _running.insert(*it);
            it = _pending->erase(it);
            started = true;
        }
        else
        {
            ++it;
        }
    }
    if (started)
        _condition.broadcast();
}

bool MediaInfoCreator::isNetworkFileSystemType(long type)
{
    // Some platforms have a signed f_type, and widening it sets the upper bits: 0xFFFFFFFFFF534D42
    // is cut back to 0xFF534D42 so that the case matches.
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul)
    {
    case 0x6969ul:     // NFS
    case 0x517Bul:     // SMB
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
    case 0x65735546ul: // FUSE (gvfs, sshfs, rclone)
    case 0x01021997ul: // 9p
    case 0x00C36400ul: // Ceph
    case 0x5346414Ful: // AFS
    case 0x6B414653ul: // kAFS
        return true;
    default:
        return false;
    }
}

bool MediaInfoCreator::isOnNetworkShare(const String& path)
{
    const std::string& text = path.str();
    if (text.compare(0, 2, "\\\\") == 0)
        return true;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    // Decided by the text alone, without asking the file system: "/Volumes/Films/a.mkv" counts as
    // a share. The lowered copy serves only this test, as statfs needs the real spelling.
    if (lower.compare(0, 9, "/volumes/") == 0)
        return lower.compare(0, 22, "/volumes/macintosh hd/") != 0;
    struct statfs info;
    // A path that cannot be queried counts as local and so gets the shorter limits.
    if (statfs(text.c_str(), &info) != 0)
        return false;
    return isNetworkFileSystemType(long(info.f_type));
}

// The event resets by hand only: once set it lets every waiting requester through, and also those
// who join later.
MediaInfoCreator::Task::Task(const String& taskPath)
    : path(taskPath),
      users(0),
      cancelRequests(0),
      cancelled(false),
      timedOut(false),
      finished(Poco::Event::EVENT_MANUALRESET),
      currentFuture(nullptr),
      loggingTag("analyze", ++taskCounter)
{
}

// Entered and left with the mutex held. A first pass reads the file from its start; a longer file
// with a picture gets a second pass for a better thumbnail. Every way out sets finished, without
// which joined requesters would wait for ever.
void MediaInfoCreator::Task::analyze(Poco::FastMutex& mutex, MediaInfoBlacklist& blacklist,
                                     const AnalyzerFactory& factory, const Limits& limits)
{
    // Reached when the task was cancelled while it waited for a slot; no analyser is made and
    // nothing is recorded.
    if (cancelled)
    {
        finished.set();
        return;
    }
    // Recorded before the analyser exists, so that a crash anywhere in the analysis leaves the
    // entry behind. Both the normal end and the catch block close it.
    Poco::Int64 handle = blacklist.startAnalyze(path);
    bool locked = true;
    auto unlock = [&]() {
        mutex.unlock();
        locked = false;
    };
    auto relock = [&]() {
        mutex.lock();
        locked = true;
    };
    AutoPtr<MediaAnalyzer> analyzer;
    typedef Foundation::Future<MediaAnalyzer::Result> ResultFuture;
    // Declared outside the try block, so the object currentFuture points to is still alive when
    // the catch block clears that pointer.
    std::unique_ptr<ResultFuture> future;
    try
    {
        analyzer = factory(path);
        analyzer->setLoggingTag(loggingTag);
        future.reset(new ResultFuture(analyzer->analyze(0.0, MediaAnalyzer::BITRATE_MODE_QUICK)));
        // Lets Task::cancel wake the wait below from another thread. It is set and cleared under
        // the mutex, and always cleared before the future it points to goes away.
        currentFuture = future.get();
        bool network = isOnNetworkShare(path);

        unlock();
        future->tryWait(network ? limits.firstPassNetwork : limits.firstPass);
        relock();
        // A result may be held back for missing audio buffers; this asks for it, and the short
        // grace wait gives it time to arrive.
        analyzer->analyzeWillTimeOut();
        future->tryWait(network ? limits.graceNetwork : limits.grace);
        currentFuture = nullptr;

        // Cancelling is tested first, since it also touches the future. Then come usable data, an
        // error or an end without data, and last a future still open, which alone counts as a
        // timeout here.
        bool evaluate = false;
        if (cancelled)
        {
        }
        else if (future->available() && future->error().empty() && future->hasData())
        {
            evaluate = true;
        }
        else if (!future->error().empty() || future->available())
        {
            // An error, or an analysis that ended without a result.
        }
        else
        {
            TAVR_WARNING("Analyzing file %s took too long, cancelling", path.c_str());
            timedOut = true;
        }

        if (!evaluate)
        {
            unlock();
            analyzer->cancel();
            analyzer = nullptr;
            relock();
        }
        else
        {
            MediaAnalyzer::Result& first = future->data();
            MediaInfo::Ptr info = first.mediaInfo;
            bool haveImage = first.image.width() > 0;
            // A file of sound alone has no picture to wait for.
            bool audioOnly = info && !info->videoStream() && !info->streamsOfType(MediaInfo::Stream::Audio).empty();
            if (info && (haveImage || audioOnly) && info->errors.empty() && hasNumericDuration(*info))
            {
                double duration = info->property(MediaInfo::PROP_DURATION, Value::emptyValue()).number();
                if (haveImage && duration > THUMBNAIL_MIN_DURATION)
                {
                    // Keeps the first result, so that a failed second pass costs only the better
                    // image.
                    ResultFuture firstFuture(*future);
                    // The middle of the file, but at most three minutes in: 90 s gives 45, 31 s
                    // gives 15 and 1200 s gives 180 instead of 600.
                    int offset = std::min(int(std::floor(duration * 0.5)), THUMBNAIL_MAX_OFFSET);
                    TAVR_INFO("Analyzing file %s - seeking to %f and getting thumbnail", path.c_str(), double(offset));
                    future.reset(new ResultFuture(analyzer->analyze(offset, MediaAnalyzer::BITRATE_MODE_PRECISE)));
                    currentFuture = future.get();
                    unlock();
                    future->tryWait(limits.thumbnailPass);
                    relock();
                    analyzer->analyzeWillTimeOut();
                    currentFuture = nullptr;
                    // A second result without a picture is no gain, so the first is used again.
                    // Running out of time here does not set timedOut.
                    bool keep = !cancelled && future->available() && future->hasData() &&
                                future->data().image.width() != 0;
                    if (!keep)
                    {
                        future.reset(new ResultFuture(firstFuture));
                        analyzer->cancel();
                    }
                }
                unlock();
                analyzer = nullptr;
                relock();
            }
            else
            {
                unlock();
                analyzer->cancel();
                analyzer = nullptr;
                // No error and no missing codec explains why the test above failed. Without a
                // picture in a file that is not sound alone, it counts as a timeout; otherwise
                // only the duration can be missing, and the error says so.
                if (info && info->errors.empty() && info->missingCodecs(Foundation::Set<String>()).empty())
                {
                    if (!haveImage && !audioOnly)
                        timedOut = true;
                    else
                        info->errors.insert("Could not determine file length.");
                }
                if (info)
                    logParsingErrors(info);
                relock();
            }
        }

        // Cancelled is tested again because the mutex was open in between. The record is the
        // analyser's own object, so an error added above is in it too.
        if (!cancelled && future->available() && future->hasData())
        {
            MediaAnalyzer::Result& outcome = future->data();
            result = outcome.mediaInfo;
            if (result && outcome.image.width() > 0)
            {
                Transcoding::BufferImage scaled = Transcoding::ImageUtils::scaleThumbnail(outcome.image, SNAPSHOT_MAX_WIDTH);
                Foundation::Buffer jpeg = Transcoding::ImageUtils::compressImageToJPG(scaled, SNAPSHOT_QUALITY);
                result->setProperty(MediaInfo::PROP_SNAPSHOT, Value(jpeg, "image/jpeg"));
                // The hash is taken over the encoded JPEG bytes, not the pixels.
                result->setProperty(MediaInfo::PROP_SNAPSHOT_HASH, Value(jpeg.SHA1()));
            }
        }
        future.reset();
        analyzer = nullptr;
        // Closed only after the snapshot is made, so scaling and compressing are covered by the
        // entry as well.
        blacklist.endAnalyze(handle);
        finished.set();
    }
    catch (const std::exception& e)
    {
        // The exception may come from a locked or an unlocked stretch, and the caller expects the
        // mutex to be held. If result was already set, requesters still get it; otherwise they get
        // an empty one.
        if (!locked)
            relock();
        currentFuture = nullptr;
        TAVR_WARNING("Uncaught during media info generation: %s\n", e.what());
        blacklist.endAnalyze(handle);
        finished.set();
    }
}

// Call with the mutex held, once per requester. A timeout takes precedence over a cancel. The copy
// is deep so that requesters cannot change each other's record. True means the caller was the last
// user and must delete the task.
bool MediaInfoCreator::Task::release(MediaInfo::Ptr& mediaInfo, bool& cancelledOut, bool& timedOutOut)
{
    if (timedOut)
    {
        timedOutOut = true;
        cancelledOut = false;
        mediaInfo = nullptr;
    }
    else if (cancelled)
    {
        cancelledOut = true;
        timedOutOut = false;
        mediaInfo = nullptr;
    }
    else
    {
        cancelledOut = false;
        timedOutOut = false;
        mediaInfo = result ? result->deepCopy() : MediaInfo::Ptr();
    }
    return --users == 0;
}

MediaInfoCreator::Task::CancelResult MediaInfoCreator::Task::cancel()
{
    ++cancelRequests;
    // A shared analysis goes on until as many cancels as users have come in: with two users the
    // first request gives 1 < 2 and changes nothing, the second cancels. A pending task has no
    // users yet, so one request is enough.
    if (cancelRequests < users)
        return NOT_CANCELLED;
    TAVR_INFO("Canceling analysis of %s", path.c_str());
    cancelled = true;
    if (currentFuture)
    {
        // Marked before the notify, so that the analysing thread finds the future cancelled when
        // it wakes.
        currentFuture->setCancelled();
        currentFuture->notify();
    }
    // Frees the joined requesters at once; the analysing thread is still counted in users, so the
    // task outlives their release.
    finished.set();
    return CANCELLED;
}

// Puts all errors into one warning, separated by commas.
void MediaInfoCreator::Task::logParsingErrors(const MediaInfo::Ptr& mediaInfo)
{
    if (mediaInfo->errors.empty())
        return;
    String text("Media Parsing failed: ");
    bool first = true;
    for (const String& error : mediaInfo->errors)
    {
        if (!first)
            text += ", ";
        text += error;
        first = false;
    }
    TAVR_WARNING("%s", text.c_str());
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
