#include "Server/Core/ConversionService.h"

namespace Vantrell {
namespace Halvern {

namespace {

Foundation::SingletonHolder<ConversionService> holder;

} // namespace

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

ConversionService::ConversionState ConversionService::conversionState() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _state;
}

bool ConversionService::isBeingConverted(const Model::ItemId& itemId) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _state.running && _state.runningItem.targetItemId == itemId;
}

ConversionService::OriginalItemInfo ConversionService::getOriginalItemInfo(const Model::ItemId& itemId) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    const auto it = _history->find(itemId);
    return it == _history.end() ? OriginalItemInfo() : it->second;
}

void ConversionService::enqueue(const ConversionItem& item)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _state.queue.get().push_back(item);
}

bool ConversionService::startNext()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_state.queue.empty())
        return false;
    _state.runningItem = *_state.queue.begin();
    _state.queue.get().pop_front();
    _state.running = true;
    return true;
}

void ConversionService::finishRunning(const Foundation::String& sourceResourceHash)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!_state.running)
        return;
    OriginalItemInfo info;
    info.itemId = _state.runningItem.request.sourceItemId;
    info.resourceHash = sourceResourceHash;
    _history[_state.runningItem.targetItemId] = info;
    _state.finished.get().push_back(_state.runningItem);
    _state.running = false;
    _state.runningItem = ConversionItem();
}

} // namespace Halvern
} // namespace Vantrell
