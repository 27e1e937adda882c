// The background conversion of items to MP4 as the rest of the engine sees it: the request,
// item, answer and state types, and the process-wide service object that forwards every
// operation to the implementation a host installs (the media library's). Until one is
// installed, and after shutDown, the service answers as an idle service with no history. Any
// thread may call any operation.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ConversionService
{
public:
    // What a client asked to have converted. Each field bears the name of its JSON key.
    struct InitRequest
    {
        ItemId itemId;
        Foundation::String resourceHash; // content hash of the source file
        Foundation::String clientId;
        Foundation::String userId;
        Foundation::String deviceName;
        Foundation::String clientAddress;
        bool keepAudio = false;
        bool keepVideo = false;
        Foundation::String videoStreamName;
        Foundation::String audioStreamName;
        // The subtitle reference in its serialised JSON form, as its own serialize() writes it
        // (empty for none): the form it is stored and published in.
        Foundation::String subtitleReference;
        double audioGain = 0;
        double audioOffset = 0;    // seconds
        double subtitleOffset = 0; // seconds
        float subtitleScaleAdjustment = 0;
        Foundation::String subtitleColor;
        Poco::Int32 pixelAspectRatioOverrideNumerator = 0;
        Poco::Int32 pixelAspectRatioOverrideDenominator = 0;
        Foundation::String videoProfile;
        Foundation::String audioProfile;
        Foundation::String externalSubtitlesEncoding;
        bool forceDeinterlacing = false;
        bool allowSoftSubtitles = false;

        // Every field but the four client fields: the same conversion asked for by two
        // clients is the same request. A NaN never equals anything.
        bool operator==(const InitRequest& other) const;
        bool operator!=(const InitRequest& other) const { return !(*this == other); }
    };

    // One waiting, running or finished conversion.
    struct ConversionItem
    {
        Foundation::String name; // the source file's name
        InitRequest initRequest;
        ItemId targetItemId; // the output file, an item of the converted-files share
        Foundation::String targetFileName;
        Poco::UInt64 estimatedTargetFileSize = 0;
        Poco::UInt64 actualTargetFileSize = 0; // 0 until the job has finished

        // The empty item stands for no current conversion.
        bool isEmpty() const { return initRequest.itemId.isEmpty(); }
    };

    struct InitResponse
    {
        ItemId targetItemId;
        Foundation::String targetFileName;
        Foundation::String errorMessage;     // not empty when the request was refused
        Poco::UInt64 managerStateVersion = 0; // of the publication that queued the request, else 0
    };

    // The item a converted file was made from; both empty when nothing is known.
    struct OriginalItemInfo
    {
        ItemId itemId;
        Foundation::String resourceHash;
    };

    struct ConversionState
    {
        bool paused = false;
        float progress = 0;
        Poco::Int32 secondsRemaining = -1;
        Poco::UInt64 bytesWritten = 0;
        ConversionItem currentItem; // empty when idle
        Foundation::List<ConversionItem> queue;
        Foundation::List<ConversionItem> finished;
    };

    // What does the work; installed by the host. Called from any thread.
    class Implementation
    {
    public:
        virtual ~Implementation() {}
        virtual InitResponse initConversion(const InitRequest& request) = 0;
        virtual void stopConversion(const ItemId& targetItemId, bool keep) = 0;
        virtual void pause() = 0;
        virtual void resume() = 0;
        virtual void reorder(const Foundation::List<ItemId>& targetItemIds) = 0;
        virtual bool isBeingConverted(const ItemId& itemId) = 0;
        virtual bool isInConversionQueue(const ItemId& itemId) = 0;
        virtual ConversionState conversionState() = 0;
        virtual Foundation::Map<ItemId, OriginalItemInfo>
        getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds) = 0;
    };

    // The JSON methods of the service; defined by the media library.
    class JsonHandler;

    // Throws NotFoundException after releaseInstance().
    static ConversionService& instance();
    // Deletes the service and with it the implementation.
    static void releaseInstance();

    // Replaces the implementation (destroying an earlier one once no call uses it any more).
    void install(std::unique_ptr<Implementation> implementation);
    // Destroys the implementation now, unless a call is still inside it; then the last such
    // call does. Later calls answer as an idle service.
    void shutDown();

    InitResponse initConversion(const InitRequest& request);
    void stopConversion(const ItemId& targetItemId, bool keep);
    void pause();
    void resume();
    void reorder(const Foundation::List<ItemId>& targetItemIds);
    // True when itemId is the output file of the current conversion.
    bool isBeingConverted(const ItemId& itemId);
    // True when itemId is the output file of a waiting conversion.
    bool isInConversionQueue(const ItemId& itemId);
    // "ConvertedFilesShare".
    static Foundation::String conversionFolderShareId();
    ConversionState conversionState();
    OriginalItemInfo getOriginalItemInfo(const ItemId& targetItemId);
    Foundation::Map<ItemId, OriginalItemInfo> getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds);

private:
    friend class Foundation::SingletonHolder<ConversionService>;

    ConversionService();
    ~ConversionService();
    ConversionService(const ConversionService&) = delete;
    ConversionService& operator=(const ConversionService&) = delete;

    std::shared_ptr<Implementation> implementation() const;

    mutable Poco::FastMutex _mutex; // guards _implementation (the pointer, not the calls)
    std::shared_ptr<Implementation> _implementation;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
