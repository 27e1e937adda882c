/*
 * Runs file conversions one at a time on a background worker and publishes their state.
 * initConversion checks a request and appends it to the queue; the worker's runPass takes the
 * front item, starts a GstOfflineTranscoder for it and retires the job when it has finished. One
 * mutex guards the current item, the queue, the finished list, the transcoder and the pause flag,
 * and the condition wakes the worker after a change. ConversionHistory gets a row when a job
 * starts and the output's hash when it succeeds, so an equal later request can be answered with
 * the existing file.
 */
#include "Server/MediaLibrary/ConversionServiceImpl.h"

#include "Server/Core/ItemLoader.h"
#include "Server/Core/ManagerState.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/MediaLibrary/ConversionHistory.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::AutoPtr;
using Foundation::String;
using Transcoding::GstOfflineTranscoder;
using Transcoding::Topology;

const char* const LOGGING_TAG = "offline";

namespace {

const int FILE_INFO_FLAGS = 3;
const long PROGRESS_INTERVAL_MS = 1000;
const int MAX_NAME_NUMBER = 99;

const char* const KEY_STATE = "ConversionState.state";
const char* const KEY_QUEUE = "ConversionState.queue";
const char* const KEY_FINISHED = "ConversionState.finished";
const char* const KEY_ALL = "ConversionState";

// Numbers the jobs for their log tags; the first job gets 1.
std::atomic<Poco::Int32> jobCounter(0);

// The last '/'-separated component of a path.
String lastComponent(const String& path)
{
    const std::string& text = path.str();
    // "/media/Film.mkv" gives "Film.mkv"; a path that ends in a slash gives an empty name.
    const std::string::size_type slash = text.rfind('/');
    return slash == std::string::npos ? path : String(text.substr(slash + 1));
}

// The name without its last extension.
String baseName(const String& path)
{
    const std::string name = lastComponent(path).str();
    const std::string::size_type dot = name.rfind('.');
    // "Film.part.mkv" becomes "Film.part". A dot in first place starts a hidden file's name and
    // not an extension, so ".film" stays whole.
    return dot == std::string::npos || dot == 0 ? String(name) : String(name.substr(0, dot));
}

// What the file system says of path, links followed; throws Poco exceptions.
Foundation::FileInfo fileInfo(const String& path)
{
    return Foundation::FileInfoProvider::instance().fileInfoForPath(path, FILE_INFO_FLAGS);
}

const Json::Value& member(const Json::Value& params, const char* name)
{
    static const Json::Value null;
    // JsonCpp's lookup by name needs an object, so other values give the shared null. A missing
    // key gives null too, which the callers' conversions turn into an empty string, 0 or false.
    return params.isObject() ? params[name] : null;
}

int bitrateOf(const AutoPtr<Transcoding::SimpleProfile>& profile)
{
    // A bitrate of -1 means the profile fixes none, so its reported average is used for the size
    // estimate.
    return profile->bitrate == -1 ? profile->reportAverageBitrate() : profile->bitrate;
}

} // namespace

ConversionServiceImpl::ConversionServiceImpl()
    : paused(false)
    , stateChanged(true)
    , stopRequested(false)
    , loopEnded(Poco::Event::EVENT_MANUALRESET)
{
    // Started in the body, after all members have been built, because the worker may lock the
    // mutex at once. stateChanged begins as true, so its first pass publishes a state even when
    // nothing is queued.
    Foundation::AsyncExecutor::defaultExecutor().run([this] { loop(); });
}

ConversionServiceImpl::~ConversionServiceImpl()
{
    AutoPtr<GstOfflineTranscoder> job;
    {
        Poco::Mutex::ScopedLock lock(mutex);
        if (transcoder)
        {
            // A job left running would leave an unfinished MP4 behind.
            deleteOnDestruction(*transcoder, currentItem.targetItemId);
            // The local reference keeps the job alive after the members are cleared, so that it
            // can be stopped once the lock is gone.
            job = transcoder;
            transcoder = nullptr;
            currentItem = ConversionItem();
        }
        // Set and signalled under the mutex: the worker holds it from its test of the flag until
        // it waits, so the signal cannot fall between the two.
        stopRequested = true;
        condition.signal();
    }
    if (job)
    {
        try
        {
            job->stop();
        }
        catch (const Poco::Exception& e)
        {
            TAVR_ERROR("Could not stop the conversion: %s", e.displayText().c_str());
        }
        // Drops this reference before the wait, so the job's delete event, which removes the
        // unfinished file, does not have to wait for the worker.
        job = nullptr;
    }
    // The worker uses the mutex, the condition and the queue until it leaves its loop, so the
    // members must outlive it.
    loopEnded.wait();
}

// --- Worker

void ConversionServiceImpl::loop()
{
    // The loop is a function of its own so that its lock on the mutex is released before the event
    // is set; a lock still held then would be released on a destroyed mutex.
    runLoop();
    // The destructor frees this object once the event is set: touch nothing afterwards.
    loopEnded.set();
}

void ConversionServiceImpl::runLoop()
{
    Foundation::AsyncExecutor::LongLivedScope longLived;
    // The worker holds the mutex throughout and gives it up only inside the waits below. runPass
    // and the helpers it calls rely on that and read the shared members without locking first.
    Poco::Mutex::ScopedLock lock(mutex);
    while (!stopRequested)
    {
        // An exception ends one pass and not the worker, which would otherwise leave the queue
        // standing for the rest of the run.
        try
        {
            runPass();
        }
        catch (const Poco::Exception& e)
        {
            TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        }
        catch (const std::exception& e)
        {
            TAVR_ERROR("Unexpected exception: %s", e.what());
        }
        if (stopRequested)
            break;
        // Without a job, or with one held by a pause, nothing moves by itself and the worker
        // sleeps until it is signalled. A running or stopping job is looked at again after at most
        // 1000 ms, because its progress and its end are found by asking.
        if (!transcoder || (paused && !jobStopping()))
            condition.wait(mutex);
        else
            condition.tryWait(mutex, PROGRESS_INTERVAL_MS);
    }
}

void ConversionServiceImpl::runPass()
{
    if (transcoder)
    {
        retireFinishedJob();
        // With a job there is progress to show, so a pass that began with one publishes even if
        // the job has not ended.
        stateChanged = true;
    }
    // Goes on until an item is accepted or the queue is empty. An unreadable source is dropped,
    // and a start that fails empties currentItem, so both lead to the next item. During a pause
    // the front item becomes current without being started, which ends the loop and leaves the
    // start to resume.
    while (currentItem.isEmpty() && !queue.empty())
    {
        ConversionItem next = queue->front();
        queue->pop_front();
        const String sourcePath = ItemLoader::pathForId(next.initRequest.itemId);
        bool readable = false;
        try
        {
            const Foundation::FileInfo info = fileInfo(sourcePath);
            // A source may have gone or changed since it was queued, so it is checked again here;
            // a failed lookup leaves it unreadable.
            readable = !sourcePath.empty() && info.isReadable && !info.isDirectory;
        }
        catch (const Poco::Exception&)
        {
        }
        if (readable)
        {
            currentItem = next;
            startTranscodingIfNotPaused();
        }
        stateChanged = true;
    }
    // Reached with the queue empty and no job left. The finished list is emptied before the state
    // is published, so finished items are shown only while other work is still going on. With two
    // files queued, the first is listed as finished during the second and both are gone after it.
    if (currentItem.isEmpty() && !finished.empty())
    {
        finished->clear();
        updateManagerState(false);
        stateChanged = false;
    }
    else if (stateChanged)
    {
        updateManagerState(false);
        stateChanged = false;
    }
}

void ConversionServiceImpl::retireFinishedJob()
{
    bool isFinished, isStopped, isFailed;
    {
        // The three flags are read under one hold of the job's own mutex, so they belong to the
        // same moment.
        Poco::ScopedLock<Transcoding::TranscodingMutex> jobLock(transcoder->mutex());
        isFinished = transcoder->finished;
        isStopped = transcoder->stopped;
        isFailed = transcoder->failed;
    }
    if (!isFinished)
        return;
    // A job that was stopped or failed is neither listed as finished nor given a hash in the
    // history, so its output is not offered for reuse.
    if (!isStopped && !isFailed)
    {
        updateFinishedItem(currentItem);
        finished->push_back(currentItem);
    }
    if (isFailed)
        discardFailedOutput();
    // Clearing the item lets runPass take the next one. discardFailedOutput has to come before,
    // since it needs both the job and the item's target id.
    transcoder = nullptr;
    currentItem = ConversionItem();
    // A job stopped with its file kept ends after stopConversion returned: once it is retired,
    // a service left with nothing to do is no longer held, as if the stop had emptied it.
    if (isStopped && queue.empty())
        paused = false;
}

void ConversionServiceImpl::discardFailedOutput()
{
    TAVR_ERROR("Conversion failed. Will delete unfinished file at %s",
               ItemLoader::pathForId(currentItem.targetItemId).c_str());
    // The file is not removed here but when the job is destroyed, since the job may still have it
    // open.
    deleteOnDestruction(*transcoder, currentItem.targetItemId);
}

bool ConversionServiceImpl::jobStopping()
{
    // The mutex of the job is taken while the service's mutex is held. Code that runs under the
    // job's mutex must therefore not wait for the service's, or the two could block each other.
    Poco::ScopedLock<Transcoding::TranscodingMutex> jobLock(transcoder->mutex());
    return transcoder->stopped;
}

// --- Control

void ConversionServiceImpl::pause()
{
    Poco::Mutex::ScopedLock lock(mutex);
    // An idle service cannot be paused; otherwise the next request would be queued and then not
    // start.
    if (!currentItem.isEmpty() || !queue.empty())
    {
        // A second pause keeps the first time, because resume takes the whole span from there out
        // of the elapsed time.
        if (!paused)
            pauseTime.update();
        paused = true;
        if (transcoder)
            transcoder->pause();
    }
    stateChanged = true;
    condition.signal();
}

void ConversionServiceImpl::resume()
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (transcoder)
    {
        // Moves the start forward by the length of the pause, so that the estimate counts working
        // time only. A job started at second 100, paused at 160 and resumed at 190 gets the start
        // 130; at second 200 it has run for 70 seconds, 60 before the pause and 10 after.
        if (paused)
            startTime += Poco::Timestamp() - pauseTime;
        transcoder->resume();
    }
    // The flag has to be cleared before the next call, which returns at once while it is set. That
    // call starts an item that became current during the pause and has no job yet.
    paused = false;
    startTranscodingIfNotPaused();
    stateChanged = true;
    condition.signal();
}

void ConversionServiceImpl::stopConversion(const ItemId& targetItemId, bool keep)
{
    AutoPtr<GstOfflineTranscoder> job; // stopped and let go of outside the lock
    {
        Poco::Mutex::ScopedLock lock(mutex);
        // The id may name the current item or a waiting one. A current item without a job, as
        // during a pause, is simply cleared.
        if (!currentItem.isEmpty() && targetItemId == currentItem.targetItemId)
        {
            if (transcoder)
            {
                job = transcoder;
                // Without keep the job is detached at once and its file goes with it. With keep
                // the job stays in place until the worker finds it finished, so no other item is
                // started while it is still closing its file.
                if (!keep)
                {
                    deleteOnDestruction(*transcoder, targetItemId);
                    transcoder = nullptr;
                    currentItem = ConversionItem();
                }
            }
            else
            {
                currentItem = ConversionItem();
            }
        }
        queue->remove_if([&](const ConversionItem& item) { return item.targetItemId == targetItemId; });
        // With nothing left to hold, the pause ends, so a later request starts at once.
        if (currentItem.isEmpty() && queue.empty())
            paused = false;
        stateChanged = true;
        condition.signal();
    }
    if (job)
    {
        // Called without the mutex, so that the worker and other callers can go on while the job
        // winds down.
        job->stop();
        // The worker may have looked before the job knew it was stopping, and a paused worker
        // waits for a signal: wake it again now that the job ends.
        Poco::Mutex::ScopedLock lock(mutex);
        condition.signal();
    }
}

void ConversionServiceImpl::reorder(const Foundation::List<ItemId>& targetItemIds)
{
    Poco::Mutex::ScopedLock lock(mutex);
    // A repeated id counts at its first place only, so each waiting item stays exactly once.
    Foundation::List<ItemId> ids;
    for (const ItemId& id : targetItemIds)
        if (!ids.contains(id))
            ids->push_back(id);
    // Holds the named items in the wanted order. Ids that are not waiting add nothing, so there is
    // one collected item for each place filled below.
    std::list<ConversionItem> collected;
    for (const ItemId& id : ids)
        for (const ConversionItem& item : queue)
            if (item.targetItemId == id)
                collected.push_back(item);
    // Only the places of named items are refilled; the others stay where they are. With A, B, C, D
    // waiting and the ids D, B, the second and fourth places are rewritten and the queue becomes
    // A, D, C, B.
    for (ConversionItem& item : queue)
    {
        if (collected.empty())
            break;
        if (ids.contains(item.targetItemId))
        {
            item = collected.front();
            collected.pop_front();
        }
    }
    stateChanged = true;
    condition.signal();
}

bool ConversionServiceImpl::isBeingConverted(const ItemId& itemId)
{
    Poco::Mutex::ScopedLock lock(mutex);
    return !currentItem.isEmpty() && itemId == currentItem.targetItemId;
}

bool ConversionServiceImpl::isInConversionQueue(const ItemId& itemId)
{
    Poco::Mutex::ScopedLock lock(mutex);
    return std::any_of(queue.begin(), queue.end(),
                       [&](const ConversionItem& item) { return item.targetItemId == itemId; });
}

Foundation::Map<ItemId, ConversionService::OriginalItemInfo>
ConversionServiceImpl::getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds)
{
    return ConversionHistory::instance()->loadOriginalItemInfo(targetItemIds);
}

// --- State

Poco::Int32 ConversionServiceImpl::secondsRemaining(float progress, Poco::Int64 elapsedMicroseconds)
{
    // Below one percent the projection would swing too far, so -1 stands for unknown. The negated
    // comparison sends a NaN progress the same way.
    if (!(progress >= 0.01f))
        return -1;
    const double elapsed = static_cast<double>(elapsedMicroseconds);
    // Assumes a steady pace: a quarter done after 60 seconds means 60 / 0.25 = 240 in all and 180
    // to go. Microseconds become whole seconds, and a progress above 1 cannot give a negative
    // time.
    const double remaining = elapsed / progress - elapsed;
    return static_cast<Poco::Int32>(std::max(0.0, remaining) / 1000000.0);
}

ConversionService::ConversionState ConversionServiceImpl::conversionState()
{
    ConversionState state;
    bool hadJob = false;
    {
        // Poco's Mutex is recursive, so this also works when updateManagerState calls it with the
        // mutex already held by runPass or initConversion. The members are copied together and
        // form one consistent picture.
        Poco::Mutex::ScopedLock lock(mutex);
        state.paused = paused;
        state.progress = transcoder ? static_cast<float>(transcoder->progress()) : 0.0f;
        state.secondsRemaining = secondsRemaining(state.progress, Poco::Timestamp() - startTime);
        state.bytesWritten = 0;
        state.currentItem = currentItem;
        state.queue = queue;
        state.finished = finished;
        hadJob = !transcoder.isNull();
    }
    // The size comes from the copied item and the file system, without need of the shared members.
    // The output may not exist yet or may just have been deleted; that counts as 0 bytes.
    if (hadJob)
    {
        try
        {
            const String path = ItemLoader::pathForId(state.currentItem.targetItemId);
            state.bytesWritten = fileInfo(path).size;
        }
        catch (const Poco::Exception&)
        {
            state.bytesWritten = 0;
        }
    }
    return state;
}

Json::Value ConversionServiceImpl::stringToJson(const String& text)
{
    // Empty strings are published as JSON null, so a client can tell an unset field without
    // comparing text.
    return text.empty() ? Json::Value() : Json::Value(text.str());
}

Json::Value ConversionServiceImpl::initRequestToJson(const InitRequest& request)
{
    Json::Value json(Json::objectValue);
    json["itemId"] = stringToJson(request.itemId.serialize());
    json["clientId"] = stringToJson(request.clientId);
    json["userId"] = stringToJson(request.userId);
    json["deviceName"] = stringToJson(request.deviceName);
    json["clientAddress"] = stringToJson(request.clientAddress);
    json["resourceHash"] = stringToJson(request.resourceHash);
    json["keepAudio"] = request.keepAudio;
    json["keepVideo"] = request.keepVideo;
    json["videoStreamName"] = stringToJson(request.videoStreamName);
    json["audioStreamName"] = stringToJson(request.audioStreamName);
    json["subtitleReference"] = stringToJson(request.subtitleReference);
    json["audioGain"] = request.audioGain;
    json["audioOffset"] = request.audioOffset;
    json["subtitleOffset"] = request.subtitleOffset;
    json["subtitleScaleAdjustment"] = static_cast<double>(request.subtitleScaleAdjustment);
    json["subtitleColor"] = stringToJson(request.subtitleColor);
    json["pixelAspectRatioOverrideNumerator"] = request.pixelAspectRatioOverrideNumerator;
    json["pixelAspectRatioOverrideDenominator"] = request.pixelAspectRatioOverrideDenominator;
    json["videoProfile"] = stringToJson(request.videoProfile);
    json["audioProfile"] = stringToJson(request.audioProfile);
    json["externalSubtitlesEncoding"] = stringToJson(request.externalSubtitlesEncoding);
    json["forceDeinterlacing"] = request.forceDeinterlacing;
    json["allowSoftSubtitles"] = request.allowSoftSubtitles;
    return json;
}

Json::Value ConversionServiceImpl::conversionItemToJson(const ConversionItem& item)
{
    // No current item is published as null and not as an object with empty fields.
    if (item.isEmpty())
        return Json::Value();
    Json::Value json(Json::objectValue);
    json["name"] = stringToJson(item.name);
    json["initRequest"] = initRequestToJson(item.initRequest);
    json["targetItemId"] = stringToJson(item.targetItemId.serialize());
    json["targetFileName"] = stringToJson(item.targetFileName);
    json["estimatedTargetFileSize"] = static_cast<Json::Int64>(item.estimatedTargetFileSize);
    json["actualTargetFileSize"] = static_cast<Json::Int64>(item.actualTargetFileSize);
    return json;
}

Poco::UInt64 ConversionServiceImpl::updateManagerState(bool withTag)
{
    const ConversionState state = conversionState();
    Json::Value json(Json::objectValue);
    json["paused"] = state.paused;
    json["progress"] = static_cast<double>(state.progress);
    json["secondsRemaining"] = state.secondsRemaining;
    json["bytesWritten"] = static_cast<Json::UInt64>(state.bytesWritten);
    json["currentItem"] = conversionItemToJson(state.currentItem);
    // The random tag makes the published value differ from the one before even if nothing else has
    // changed; initConversion asks for it so that its request yields a new state.
    if (withTag)
        json["tag"] = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    json["conversionFolderId"] =
        FileSystemLoader::createItemId(ConversionService::conversionFolderShareId(), "").serialize().str();

    ManagerState& published = ManagerState::instance();
    // Published before the lists are added, so this key holds just the small, often changing part.
    // The queue and the finished list get keys of their own, and the last key holds everything
    // together.
    published.setValue(KEY_STATE, json, false);
    Json::Value queueJson(Json::arrayValue);
    for (const ConversionItem& item : state.queue)
        queueJson.append(conversionItemToJson(item));
    Json::Value finishedJson(Json::arrayValue);
    for (const ConversionItem& item : state.finished)
        finishedJson.append(conversionItemToJson(item));
    json["queue"] = queueJson;
    json["finished"] = finishedJson;
    published.setValue(KEY_QUEUE, json["queue"], false);
    published.setValue(KEY_FINISHED, json["finished"], false);
    // The number returned belongs to the complete state; initConversion passes it to the client as
    // the state version.
    return static_cast<Poco::UInt64>(published.setValue(KEY_ALL, json, false));
}

// --- Admission

String ConversionServiceImpl::canonicalSubtitleReference(const String& text)
{
    // Parsing and writing the reference again gives equal references equal text, which the
    // comparison of whole requests depends on. Text that cannot be parsed becomes the default
    // reference.
    Subtitles::SubtitleReference reference;
    if (!reference.deserialize(text))
        reference = Subtitles::SubtitleReference();
    return reference.serialize();
}

ConversionService::InitRequest ConversionServiceImpl::initRequestFromJson(const Json::Value& params,
                                                                          const String& clientId,
                                                                          const String& userId,
                                                                          const String& deviceName,
                                                                          const String& clientAddress)
{
    InitRequest request;
    // Missing fields become empty, 0 or false, so a client that leaves out subtitleScaleAdjustment
    // gets 0 and not 1.
    request.itemId = ItemId::deserialize(member(params, "itemId").asString());
    request.keepVideo = member(params, "keepVideo").asBool();
    request.keepAudio = member(params, "keepAudio").asBool();
    request.videoStreamName = member(params, "videoStreamName").asString();
    request.audioStreamName = member(params, "audioStreamName").asString();
    request.subtitleReference = canonicalSubtitleReference(member(params, "subtitleReference").asString());
    request.audioGain = member(params, "audioGain").asDouble();
    request.audioOffset = member(params, "audioOffset").asDouble();
    request.subtitleOffset = member(params, "subtitleOffset").asDouble();
    request.subtitleScaleAdjustment = member(params, "subtitleScaleAdjustment").asFloat();
    request.subtitleColor = member(params, "subtitleColor").asString();
    request.pixelAspectRatioOverrideNumerator = member(params, "pixelAspectRatioOverrideNumerator").asInt();
    request.pixelAspectRatioOverrideDenominator = member(params, "pixelAspectRatioOverrideDenominator").asInt();
    request.videoProfile = member(params, "videoProfile").asString();
    request.audioProfile = member(params, "audioProfile").asString();
    request.externalSubtitlesEncoding = member(params, "externalSubtitlesEncoding").asString();
    request.forceDeinterlacing = member(params, "forceDeinterlacing").asBool();
    request.allowSoftSubtitles = member(params, "allowSoftSubtitles").asBool();
    // Identity and address come from the arguments and not from the JSON, so a client cannot claim
    // another user's id for the access check.
    request.clientId = clientId;
    request.userId = userId;
    request.deviceName = deviceName;
    request.clientAddress = clientAddress;
    return request;
}

ConversionService::InitResponse ConversionServiceImpl::okResponse(const ItemId& targetItemId)
{
    InitResponse response;
    response.targetItemId = targetItemId;
    response.targetFileName = lastComponent(ItemLoader::pathForId(targetItemId));
    return response;
}

ConversionService::InitResponse ConversionServiceImpl::errorResponse(const String& message)
{
    InitResponse response;
    response.errorMessage = message;
    return response;
}

ConversionService::InitResponse ConversionServiceImpl::initConversion(const InitRequest& submitted)
{
    InitRequest request = submitted;
    // Done before any comparison, since checkInitRequest compares the request with the current,
    // waiting and stored ones.
    request.subtitleReference = canonicalSubtitleReference(request.subtitleReference);

    // Held until the item is queued, apart from the gap during the media analysis in
    // checkInitRequest. The file name is chosen after that gap, so two callers cannot be given the
    // same one.
    Poco::Mutex::ScopedLock lock(mutex);
    String sourcePath;
    InitResponse response = checkInitRequest(request, sourcePath);
    // An error ends the request, and a target id means that an equal conversion exists already; in
    // neither case is anything queued.
    if (!response.errorMessage.empty() || !response.targetItemId.isEmpty())
        return response;

    const String fileName = getFileName(sourcePath);
    if (fileName.empty())
        return errorResponse("Couldn't create file name for converted files.");
    const ItemId targetItemId = createTargetItemId(fileName);
    if (!canWrite(targetItemId))
        return errorResponse("Can not write to destination folder (Conversion Folder)");

    TAVR_INFO("Initializing Conversion - Video Profile: '%s' AudioProfile: '%s'", request.videoProfile.c_str(),
              request.audioProfile.c_str());
    ConversionItem item;
    item.name = lastComponent(sourcePath);
    item.initRequest = request;
    item.targetItemId = targetItemId;
    item.targetFileName = fileName;
    item.estimatedTargetFileSize = estimateTargetFileSize(request, sourcePath);
    item.actualTargetFileSize = 0;
    queue->push_back(item);
    stateChanged = true;
    condition.signal();

    response.targetItemId = targetItemId;
    response.targetFileName = fileName;
    // Still under the mutex, so the version returned belongs to a state that already contains the
    // new item.
    response.managerStateVersion = updateManagerState(true);
    return response;
}

// Has three outcomes: a response with an error, one with the id of an equal conversion, or an
// empty one that tells the caller to go on. sourcePath is filled for the caller. The mutex must be
// held exactly once on entry, since the unlock below gives up one level of a recursive lock.
ConversionService::InitResponse ConversionServiceImpl::checkInitRequest(const InitRequest& request, String& sourcePath)
{
    // Only items the caller may see can be converted (and so copied into the shared folder).
    const ItemLoader::Ptr loader = ItemLoader::loaderForId(request.itemId);
    sourcePath = ItemLoader::pathForId(request.itemId);
    if (sourcePath.empty() || !loader || !loader->checkAccess(request.itemId, request.userId))
        return errorResponse("Invalid item.");

    const Foundation::FileInfo file = fileInfo(sourcePath);
    if (file.isDirectory)
        return errorResponse("Can not convert a directory.");
    if (!file.isReadable)
        return errorResponse("Do not have permissions to read the file.");

    MediaInfo::Ptr mediaInfo;
    {
        // An analysis may take seconds: let the worker and other callers go on meanwhile.
        Poco::ScopedUnlock<Poco::Mutex> unlock(mutex);
        mediaInfo = MediaInfoService::instance().getMediaInfo(file, true, false);
    }
    if (!mediaInfo)
        return errorResponse("Could not get media info for file");

    // These comparisons must follow the analysis: the mutex was free meanwhile, and another caller
    // may have queued the same request. Whoever comes second gets the id of the first.
    if (!currentItem.isEmpty() && currentItem.initRequest == request)
        return okResponse(currentItem.targetItemId);
    for (const ConversionItem& waiting : queue)
        if (waiting.initRequest == request)
            return okResponse(waiting.targetItemId);
    ItemId earlier;
    if (checkConversionHistory(request, earlier))
        return okResponse(earlier);

    Foundation::Set<String> streamNames;
    streamNames->insert(request.audioStreamName);
    streamNames->insert(request.videoStreamName);
    const String problem = mediaInfo->errorMessage(streamNames);
    if (!problem.empty())
        return errorResponse(problem);
    // Neither stream named exists: the output would hold nothing.
    if (!mediaInfo->streamWithName(request.videoStreamName) && !mediaInfo->streamWithName(request.audioStreamName))
        return errorResponse("No stream to convert.");
    return InitResponse();
}

bool ConversionServiceImpl::checkConversionHistory(const InitRequest& request, ItemId& targetItemId)
{
    const Foundation::List<ConversionHistory::Item> rows =
        ConversionHistory::instance()->loadItems(request.resourceHash);
    for (const ConversionHistory::Item& row : rows)
    {
        // No hash means that the job is still running, was stopped or failed, so its output is not
        // complete.
        if (row.targetItemResourceHash.empty())
            continue;
        InitRequest stored = row.request;
        stored.subtitleReference = canonicalSubtitleReference(stored.subtitleReference);
        // The output is hashed again as it is now, so a file that was changed or replaced since
        // the conversion is not offered. The source needs no such check, because the rows were
        // selected by its hash.
        if (ResourceHash::forFile(ItemLoader::pathForId(row.targetItemId)) == row.targetItemResourceHash &&
            stored == request)
        {
            targetItemId = row.targetItemId;
            return true;
        }
    }
    return false;
}

String ConversionServiceImpl::getFileName(const String& sourcePath)
{
    const String base = baseName(sourcePath);
    for (int n = 1; n <= MAX_NAME_NUMBER; ++n)
    {
        // The source "Film.mkv" tries "Film.mp4", then "Film 2.mp4" and so on up to "Film 99.mp4".
        // If all are taken the result is empty, which initConversion reports as an error.
        const String candidate = n == 1 ? base + ".mp4" : base + " " + std::to_string(n) + ".mp4";
        if (checkFileName(candidate))
            return candidate;
    }
    return String();
}

bool ConversionServiceImpl::checkFileName(const String& fileName)
{
    // Ids are compared instead of names: they are made from the same folder and the file name, so
    // equal names give equal ids. The current and waiting items must be asked because their files
    // may not exist on disk yet.
    const ItemId id = createTargetItemId(fileName);
    if (!currentItem.isEmpty() && id == currentItem.targetItemId)
        return false;
    for (const ConversionItem& waiting : queue)
        if (id == waiting.targetItemId)
            return false;
    const String path = ItemLoader::pathForId(id);
    try
    {
        return !path.empty() && !Poco::File(path.str()).exists();
    }
    catch (const Poco::Exception&)
    {
        // If the disk cannot be asked, the name counts as taken and the next number is tried.
        return false;
    }
}

ItemId ConversionServiceImpl::createTargetItemId(const String& fileName)
{
    return FileSystemLoader::createItemId(ConversionService::conversionFolderShareId(), fileName);
}

// Tests the folder by really creating the output file and removing it again, and creates missing
// parent folders on the way. Call it only with a name that getFileName has just found free: the
// removal does not ask whether the file was there before.
bool ConversionServiceImpl::canWrite(const ItemId& targetItemId)
{
    const String path = ItemLoader::pathForId(targetItemId);
    if (path.empty())
        return false;
    bool created = false;
    try
    {
        Poco::Path parent(path.str());
        parent.makeParent();
        Poco::File(parent).createDirectories();
        // createFile returns false for a file that exists already, so a name taken in the meantime
        // also makes the check fail.
        created = Poco::File(path.str()).createFile();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    try
    {
        Poco::File(path.str()).remove();
    }
    catch (const Poco::Exception&)
    {
    }
    return created;
}

Poco::UInt64 ConversionServiceImpl::estimateTargetFileSize(const InitRequest& request, const String& sourcePath)
{
    MediaInfo::Ptr mediaInfo;
    try
    {
        const Foundation::FileInfo file = fileInfo(sourcePath);
        mediaInfo = MediaInfoService::instance().getMediaInfo(file, false, false);
    }
    catch (const Poco::Exception&)
    {
    }
    if (!mediaInfo)
    {
        // The estimate is for display only, so a missing analysis gives 0 and does not refuse the
        // request.
        TAVR_WARNING("Conversion request could not find existing media info. Cancelling target file size estimation");
        return 0;
    }
    double bitrate = 0;
    if (const MediaInfo::Stream::Ptr video = mediaInfo->videoStream())
    {
        if (request.keepVideo)
            bitrate += bitrateOf(Transcoding::VideoPassthroughProfile::forStream(video));
        else
            bitrate += bitrateOf(Transcoding::VideoTranscodingProfile::forNameAndStream(request.videoProfile, video));
    }
    if (const MediaInfo::Stream::Ptr audio = mediaInfo->streamWithName(request.audioStreamName))
    {
        // A kept stream counts with the rate of its source, a converted one with that of the
        // chosen profile.
        if (request.keepAudio)
            bitrate += bitrateOf(Transcoding::AudioPassthroughProfile::forStream(audio));
        else
            bitrate += bitrateOf(Transcoding::AudioTranscodingProfile::forName(request.audioProfile));
    }
    const double duration = mediaInfo->duration();
    // The factor 0.125 turns bits into bytes. Video at 4000000 and audio at 128000 bits per second
    // for 600 seconds give 4128000 * 0.125 * 600 = 309600000 bytes.
    const double bytes = bitrate * 0.125 * duration;
    // Converting a negative, infinite or NaN value to an unsigned integer is undefined in C++, so
    // such results become 0.
    const Poco::UInt64 size = bytes > 0 && std::isfinite(bytes) ? static_cast<Poco::UInt64>(bytes) : 0;
    TAVR_INFO("Estimated file size after conversion: %lli", static_cast<long long>(size));
    return size;
}

// --- The job

void ConversionServiceImpl::startTranscodingIfNotPaused()
{
    // Makes the call harmless when there is nothing to start, so resume and runPass can both use
    // it without checking first.
    if (currentItem.isEmpty() || transcoder || paused)
        return;
    try
    {
        buildAndStartJob();
        return;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Conversion failed: %s", e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Conversion failed: %s", e.what());
    }
    // A job exists here if the failure came after its construction, so part of an output may have
    // been written and has to go with it.
    if (transcoder)
    {
        discardFailedOutput();
        transcoder = nullptr;
    }
    currentItem = ConversionItem();
    stateChanged = true;
    // Needed when the call came from resume: the worker may be asleep and has to take the next
    // item. Within runPass the loop goes on by itself.
    condition.signal();
}

void ConversionServiceImpl::buildAndStartJob()
{
    // Refers into currentItem, which must therefore not be reset before the last use at the end of
    // this function.
    const InitRequest& request = currentItem.initRequest;
    const String sourcePath = ItemLoader::pathForId(request.itemId);
    const String outputPath = ItemLoader::pathForId(currentItem.targetItemId);
    const Foundation::FileInfo file = fileInfo(sourcePath);
    const MediaInfo::Ptr mediaInfo = MediaInfoService::instance().getMediaInfo(file, true, false);
    if (!mediaInfo)
        throw Poco::NotFoundException("No media information for " + sourcePath.str());
    const AutoPtr<Topology> topology = createTopology(request, mediaInfo);

    Transcoding::TranscodingOptions options;
    const double initialTime = mediaInfo->initialTime();
    // Shifts a late first timestamp to 0.1 seconds, in nanoseconds: a start at 1.5 gives about
    // -1400000000. Files that begin within the first 0.1 seconds keep their times.
    if (initialTime > 0.1)
        options.timeOffset = -static_cast<std::int64_t>((initialTime - 0.1) * 1000000000.0);
    // Offsets arrive in seconds and are passed on in nanoseconds, so 0.25 becomes 250000000.
    options.audioDelay = static_cast<std::int64_t>(request.audioOffset * 1000000000.0);
    options.audioGain = request.audioGain;
    options.subtitleDelay = static_cast<std::int64_t>(request.subtitleOffset * 1000000000.0);
    options.pixelAspectRatio.numerator = request.pixelAspectRatioOverrideNumerator;
    options.pixelAspectRatio.denominator = request.pixelAspectRatioOverrideDenominator;
    options.subtitleScale = request.subtitleScaleAdjustment;
    options.subtitleColor = request.subtitleColor;
    options.deinterlaceMode = request.forceDeinterlacing ? 2 : 1;

    // Stored in the member before start is called, so that startTranscodingIfNotPaused finds the
    // job and discards its output if the start throws.
    transcoder = new GstOfflineTranscoder(topology, sourcePath, outputPath, options);
    transcoder->tag = Logging::Tag(LOGGING_TAG, ++jobCounter);
    transcoder->start();
    startTime.update();
    // The row is written without a hash, replacing any earlier row of this output;
    // updateFinishedItem writes it again with the hash after success.
    ConversionHistory::instance()->storeItem(currentItem.targetItemId, request, String());
}

// Builds the graph of source streams, the branches that process them and the muxer that joins the
// branches into one file. A subtitle stream is considered only along with video, and a stream name
// that is not in the file leaves that part out.
AutoPtr<Topology> ConversionServiceImpl::createTopology(const InitRequest& request, const MediaInfo::Ptr& mediaInfo)
{
    AutoPtr<Topology> topology(new Topology());
    Foundation::Vector<AutoPtr<Topology::Branch>> branches;

    if (mediaInfo->streamWithName(request.videoStreamName))
    {
        const MediaInfo::Stream::Ptr video = mediaInfo->videoStream();
        // The name may match a stream of another kind in a file without video; the exception then
        // fails this item and the worker moves on.
        if (!video)
            throw Poco::InvalidArgumentException("No video stream in the file for " + request.videoStreamName.str());
        AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream(video->name));

        Subtitles::SubtitleReference reference;
        reference.deserialize(request.subtitleReference);
        AutoPtr<Topology::Stream> subtitleStream;
        if (reference.type() == Subtitles::SubtitleReference::ExternalFile)
        {
            const AutoPtr<Subtitles::SubtitleData> data =
                Subtitles::SubtitleLoader::load(reference, request.externalSubtitlesEncoding);
            // An external file that yields no data is left out, and the conversion goes on without
            // subtitles.
            if (data)
                subtitleStream = new Topology::SubtitleStream(data);
        }
        else if (reference.type() == Subtitles::SubtitleReference::EmbeddedStream)
        {
            subtitleStream = new Topology::SubtitleStream(reference.streamName());
        }
        const bool pictureSubtitle = subtitleStream && isPictureSubtitle(subtitleStream, mediaInfo);

        AutoPtr<Topology::Branch> videoBranch;
        if (request.keepVideo)
        {
            videoBranch = new Topology::Branch(Transcoding::VideoPassthroughProfile::forStream(video));
        }
        else
        {
            videoBranch = new Topology::Branch(
                Transcoding::VideoTranscodingProfile::forNameAndStream(request.videoProfile, video));
            // Drawing into the picture needs a video that is encoded anew, so it is possible only
            // in this branch. Picture subtitles are drawn even if soft ones are allowed, because
            // they are bitmaps and cannot become a text track.
            if (subtitleStream && (pictureSubtitle || !request.allowSoftSubtitles))
                subtitleStream->addBranch(AutoPtr<Topology::Branch>(new Topology::SubtitleRenderBranch(videoBranch)));
        }
        // Text subtitles get a track of their own, which also works with an unchanged video. With
        // keepVideo set, picture subtitles, or text ones when soft subtitles are not allowed, get
        // no branch at all.
        if (subtitleStream && request.allowSoftSubtitles && !pictureSubtitle)
        {
            AutoPtr<Topology::Branch> soft(
                new Topology::Branch(Transcoding::SubtitlePassthroughProfile::forOfflineTranscoding()));
            subtitleStream->addBranch(soft);
            branches->push_back(soft);
        }
        // A subtitle stream without a branch would lead nowhere, so it stays out of the topology.
        if (subtitleStream && !subtitleStream->branches.empty())
            topology->addStream(subtitleStream);

        videoStream->addBranch(videoBranch);
        topology->addStream(videoStream);
        branches->push_back(videoBranch);
    }

    if (const MediaInfo::Stream::Ptr audio = mediaInfo->streamWithName(request.audioStreamName))
    {
        AutoPtr<Topology::Stream> audioStream(new Topology::AudioStream(request.audioStreamName));
        AutoPtr<Topology::Branch> audioBranch;
        if (request.keepAudio)
            audioBranch = new Topology::Branch(Transcoding::AudioPassthroughProfile::forStream(audio));
        else
            audioBranch = new Topology::Branch(Transcoding::AudioTranscodingProfile::forName(request.audioProfile));
        audioStream->addBranch(audioBranch);
        topology->addStream(audioStream);
        branches->push_back(audioBranch);
    }

    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer());
    // The muxer takes the branches in the order in which they were collected: soft subtitles,
    // video, audio. A subtitle drawn into the picture is not among them, as it reaches the file
    // through the video branch.
    muxer->branches = branches;
    topology->addMuxer(muxer);
    return topology;
}

bool ConversionServiceImpl::isPictureSubtitle(const AutoPtr<Topology::Stream>& stream, const MediaInfo::Ptr& mediaInfo)
{
    const MediaInfo::Stream::Ptr media = mediaInfo->streamWithName(stream->name);
    // Subtitles from an external file have no matching stream in the media information and count
    // as text.
    if (!media)
        return false;
    const String mimeType = media->property(MediaInfo::PROP_MIME_TYPE, Value()).string();
    // The GStreamer types for DVD and PGS subtitles, both of which are images.
    return mimeType == "subpicture/x-dvd" || mimeType == "subpicture/x-pgs";
}

void ConversionServiceImpl::updateFinishedItem(ConversionItem& item)
{
    const String path = ItemLoader::pathForId(item.targetItemId);
    try
    {
        const Foundation::FileInfo file = fileInfo(path);
        // An empty or unreadable output returns before a hash is stored, so its row keeps NULL and
        // it is not offered for reuse. The item is still listed as finished, with its actual size
        // left as it was.
        if (file.size == 0)
            return;
        item.actualTargetFileSize = file.size;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Converted file %s cannot be read: %s", path.c_str(), e.displayText().c_str());
        return;
    }
    // Must run after the job has finished writing: checkConversionHistory later compares this hash
    // with that of the file on disk.
    const String hash = ResourceHash::forFile(path);
    if (!hash.empty())
        ConversionHistory::instance()->storeItem(item.targetItemId, item.initRequest, hash);
}

void ConversionServiceImpl::deleteOnDestruction(GstOfflineTranscoder& job, const ItemId& targetItemId)
{
    const String path = ItemLoader::pathForId(targetItemId);
    if (path.empty())
        return;
    // The callback holds its own copy of the path and calls a static method, so it needs nothing
    // from this service and may run after the service is gone.
    job.deleteEvent().registerCallback(Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>(
        [path](void* sender) { deleteFile(path, sender); }));
}

void ConversionServiceImpl::deleteFile(const String& path, void* /*sender*/)
{
    try
    {
        // Not recursive, so a directory with content at that path is left alone. Errors are
        // swallowed because the file may never have been created, and an exception must not escape
        // into the job's destruction.
        Poco::File(path.str()).remove(false);
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
