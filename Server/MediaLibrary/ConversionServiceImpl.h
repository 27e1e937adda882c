// The conversion service at work: admits requests, keeps the queue, and converts one item at
// a time into an MP4 of the converted-files share with the offline transcoder, recording each
// job in the history store and publishing its state in the engine's published state. Installed
// into ConversionService by the host, which owns it. One worker thread of the default
// AsyncExecutor runs its loop for the service's life; callers' threads run the operations.
// Lock order: the service lock, then a job's TranscodingMutex or the published-state lock.
#pragma once

#include "Server/Core/ConversionService.h"
#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Transcoding/Topology.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

// The logging tag name of the service and its jobs.
extern const char* const LOGGING_TAG; // "offline"

class ConversionServiceImpl : public ConversionService::Implementation
{
    TAVR_DECLARE_LOGGING_OWN_TAG("conversion.service")

public:
    typedef ConversionService::InitRequest InitRequest;
    typedef ConversionService::InitResponse InitResponse;
    typedef ConversionService::ConversionItem ConversionItem;
    typedef ConversionService::ConversionState ConversionState;
    typedef ConversionService::OriginalItemInfo OriginalItemInfo;

    // Starts the worker, whose first pass publishes the idle state.
    ConversionServiceImpl();
    // Stops a running job without keeping its file, then ends the worker.
    ~ConversionServiceImpl() override;

    InitResponse initConversion(const InitRequest& request) override;
    void stopConversion(const ItemId& targetItemId, bool keep) override;
    void pause() override;
    void resume() override;
    void reorder(const Foundation::List<ItemId>& targetItemIds) override;
    bool isBeingConverted(const ItemId& itemId) override;
    bool isInConversionQueue(const ItemId& itemId) override;
    ConversionState conversionState() override;
    Foundation::Map<ItemId, OriginalItemInfo>
    getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds) override;

    // Publishes the state under the four "ConversionState" keys; with a tag, a fresh UUID as
    // "tag". Returns the version of the last write.
    Poco::UInt64 updateManagerState(bool withTag);

    // The request the JSON members describe, for the given client.
    static InitRequest initRequestFromJson(const Json::Value& params, const Foundation::String& clientId,
                                           const Foundation::String& userId, const Foundation::String& deviceName,
                                           const Foundation::String& clientAddress);
    // A subtitle reference text in the form its own serialize() gives (a default reference for
    // text that does not read), so that equal references compare equal as text.
    static Foundation::String canonicalSubtitleReference(const Foundation::String& text);

    // The JSON forms of the published state; empty texts become null.
    static Json::Value conversionItemToJson(const ConversionItem& item);
    static Json::Value initRequestToJson(const InitRequest& request);
    static Json::Value stringToJson(const Foundation::String& text);

    // Seconds left at progress after elapsedMicroseconds of converting; -1 below 1 %.
    static Poco::Int32 secondsRemaining(float progress, Poco::Int64 elapsedMicroseconds);

    // The output file name for a source: base name + ".mp4", else " 2" … " 99"; empty when
    // none is free. Call with the service lock held.
    Foundation::String getFileName(const Foundation::String& sourcePath);

    Logging::Tag tavr_getLoggingTag() const { return Logging::Tag(LOGGING_TAG, 0); }

private:
    ConversionServiceImpl(const ConversionServiceImpl&) = delete;
    ConversionServiceImpl& operator=(const ConversionServiceImpl&) = delete;

    void loop();
    // The passes, holding the service lock except while waiting.
    void runLoop();
    void runPass();
    void retireFinishedJob();
    // The current job was stopped and is still ending: the worker keeps polling it even while
    // paused, since nothing else tells it the end has come.
    bool jobStopping();
    // The current job failed: its output goes once the transcoder is destroyed.
    void discardFailedOutput();

    InitResponse checkInitRequest(const InitRequest& request, Foundation::String& sourcePath);
    bool checkConversionHistory(const InitRequest& request, ItemId& targetItemId);
    bool checkFileName(const Foundation::String& fileName);
    static ItemId createTargetItemId(const Foundation::String& fileName);
    static bool canWrite(const ItemId& targetItemId);
    Poco::UInt64 estimateTargetFileSize(const InitRequest& request, const Foundation::String& sourcePath);
    static InitResponse okResponse(const ItemId& targetItemId);
    static InitResponse errorResponse(const Foundation::String& message);

    // Starts the current item's job unless paused; a job that cannot be built or started
    // counts as failed: logged, its output deleted, the current item dropped.
    void startTranscodingIfNotPaused();
    void buildAndStartJob();
    Foundation::AutoPtr<Transcoding::Topology> createTopology(const InitRequest& request,
                                                              const MediaInfo::Ptr& mediaInfo);
    static bool isPictureSubtitle(const Foundation::AutoPtr<Transcoding::Topology::Stream>& stream,
                                  const MediaInfo::Ptr& mediaInfo);
    void updateFinishedItem(ConversionItem& item);
    // Deletes the output of targetItemId once transcoder is destroyed.
    static void deleteOnDestruction(Transcoding::GstOfflineTranscoder& transcoder, const ItemId& targetItemId);
    static void deleteFile(const Foundation::String& path, void* sender);

    Poco::Mutex mutex;        // the service lock; recursive; guards every field below
    Poco::Condition condition; // wakes the worker
    ConversionItem currentItem;
    Foundation::AutoPtr<Transcoding::GstOfflineTranscoder> transcoder; // the current job; null when none
    bool paused;
    Poco::Timestamp startTime; // of the current job, moved forward by each pause
    Poco::Timestamp pauseTime;
    Foundation::List<ConversionItem> queue;
    Foundation::List<ConversionItem> finished;
    bool stateChanged;
    bool stopRequested;
    Poco::Event loopEnded;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
