/*
 * Forwards conversion calls to whichever implementation is installed at that moment, and gives a
 * neutral answer when there is none. An operation takes its own shared reference through
 * implementation(), which holds the mutex just long enough to copy the pointer, and then makes the
 * call unlocked. A slow call therefore blocks neither other callers nor install(), and a replaced
 * implementation lives on until the last call inside it returns. Calls can overlap, so the
 * implementation has to do its own locking.
 */
#include "Server/Core/ConversionService.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

Foundation::SingletonHolder<ConversionService> holder;

const Foundation::String CONVERSION_FOLDER_SHARE_ID("ConvertedFilesShare");

} // namespace

// Numbers are compared exactly, without tolerance: an audioOffset of 0.5 and one of 0.501 make two
// different requests.
bool ConversionService::InitRequest::operator==(const InitRequest& other) const
{
    // Client fields left out on purpose.
    return itemId == other.itemId && resourceHash == other.resourceHash && keepAudio == other.keepAudio &&
           keepVideo == other.keepVideo && videoStreamName == other.videoStreamName &&
           audioStreamName == other.audioStreamName && subtitleReference == other.subtitleReference &&
           audioGain == other.audioGain && audioOffset == other.audioOffset && subtitleOffset == other.subtitleOffset &&
           subtitleScaleAdjustment == other.subtitleScaleAdjustment && subtitleColor == other.subtitleColor &&
           pixelAspectRatioOverrideNumerator == other.pixelAspectRatioOverrideNumerator &&
           pixelAspectRatioOverrideDenominator == other.pixelAspectRatioOverrideDenominator &&
           videoProfile == other.videoProfile && audioProfile == other.audioProfile &&
           externalSubtitlesEncoding == other.externalSubtitlesEncoding &&
           forceDeinterlacing == other.forceDeinterlacing && allowSoftSubtitles == other.allowSoftSubtitles;
}

ConversionService& ConversionService::instance()
{
    return *holder.get();
}

void ConversionService::releaseInstance()
{
    holder.freeInstance();
}

ConversionService::ConversionService()
{
}

ConversionService::~ConversionService()
{
}

void ConversionService::install(std::unique_ptr<Implementation> implementation)
{
    // Declared ahead of the inner block so that it outlives the lock; declared after the lock
    // inside the block, it would be destroyed while the mutex was still held.
    std::shared_ptr<Implementation> previous;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        previous = std::move(_implementation);
        _implementation = std::move(implementation);
    }
    // The earlier one goes here, outside the lock: ending its worker may take a while.
}

void ConversionService::shutDown()
{
    // A null pointer leaves _implementation empty, the same state as before the first install(),
    // so a later install() brings the service back.
    install(nullptr);
}

std::shared_ptr<ConversionService::Implementation> ConversionService::implementation() const
{
    // The copy must be made under the mutex, since install() may be moving the same pointer on
    // another thread.
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _implementation;
}

ConversionService::InitResponse ConversionService::initConversion(const InitRequest& request)
{
    const std::shared_ptr<Implementation> impl = implementation();
    if (!impl)
    {
        // Only errorMessage is set; targetItemId stays empty and managerStateVersion 0, as nothing
        // was queued.
        InitResponse response;
        response.errorMessage = "Conversion is not available.";
        return response;
    }
    return impl->initConversion(request);
}

void ConversionService::stopConversion(const ItemId& targetItemId, bool keep)
{
    // Without an implementation the request is dropped silently; the caller gets no sign of it.
    if (const std::shared_ptr<Implementation> impl = implementation())
        impl->stopConversion(targetItemId, keep);
}

void ConversionService::pause()
{
    if (const std::shared_ptr<Implementation> impl = implementation())
        impl->pause();
}

void ConversionService::resume()
{
    if (const std::shared_ptr<Implementation> impl = implementation())
        impl->resume();
}

void ConversionService::reorder(const Foundation::List<ItemId>& targetItemIds)
{
    if (const std::shared_ptr<Implementation> impl = implementation())
        impl->reorder(targetItemIds);
}

bool ConversionService::isBeingConverted(const ItemId& itemId)
{
    const std::shared_ptr<Implementation> impl = implementation();
    return impl && impl->isBeingConverted(itemId);
}

bool ConversionService::isInConversionQueue(const ItemId& itemId)
{
    const std::shared_ptr<Implementation> impl = implementation();
    return impl && impl->isInConversionQueue(itemId);
}

Foundation::String ConversionService::conversionFolderShareId()
{
    return CONVERSION_FOLDER_SHARE_ID;
}

ConversionService::ConversionState ConversionService::conversionState()
{
    const std::shared_ptr<Implementation> impl = implementation();
    // The default state reads as idle: not paused, progress 0, secondsRemaining -1 and both lists
    // empty.
    return impl ? impl->conversionState() : ConversionState();
}

ConversionService::OriginalItemInfo ConversionService::getOriginalItemInfo(const ItemId& targetItemId)
{
    // Goes through the batch overload with a set of one, so both forms give the same answer for an
    // item.
    Foundation::Set<ItemId> ids;
    ids->insert(targetItemId);
    const Foundation::Map<ItemId, OriginalItemInfo> infos = getOriginalItemInfo(ids);
    const auto it = infos->find(targetItemId);
    // An id the implementation left out of the map yields an empty info, not an error.
    return it == infos.end() ? OriginalItemInfo() : it->second;
}

Foundation::Map<ItemId, ConversionService::OriginalItemInfo>
ConversionService::getOriginalItemInfo(const Foundation::Set<ItemId>& targetItemIds)
{
    const std::shared_ptr<Implementation> impl = implementation();
    return impl ? impl->getOriginalItemInfo(targetItemIds) : Foundation::Map<ItemId, OriginalItemInfo>();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
