// The conversion service as the direct item stream sees it: the queue of conversions waiting
// to write their target items, the one running, the finished ones, and which items are
// converted copies of which sources. Process-wide; every operation takes the service's lock,
// so any thread may call it. The conversions themselves are run by the media library.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {

class ConversionService
{
public:
    // What a client asked to have converted.
    struct InitRequest
    {
        Model::ItemId sourceItemId;
        Foundation::String profile;
        Foundation::String userName;
        double startTime = 0;
        Foundation::String subtitle; // a subtitle reference, or empty
    };

    struct ConversionItem
    {
        InitRequest request;
        Model::ItemId targetItemId; // the item the conversion writes
    };

    struct ConversionState
    {
        bool running = false;
        ConversionItem runningItem;
        Foundation::List<ConversionItem> queue; // waiting, in queue order
        Foundation::List<ConversionItem> finished;
    };

    // The source a converted copy was made from; both empty for any other item.
    struct OriginalItemInfo
    {
        Model::ItemId itemId;
        Foundation::String resourceHash;
    };

    static ConversionService& instance();
    static void releaseInstance();

    // A snapshot taken under the lock.
    ConversionState conversionState() const;

    // True when itemId is the target of the running conversion.
    bool isBeingConverted(const Model::ItemId& itemId) const;

    OriginalItemInfo getOriginalItemInfo(const Model::ItemId& itemId) const;

    // Appends a conversion to the queue.
    void enqueue(const ConversionItem& item);
    // Moves the first waiting conversion to running; false when none waits.
    bool startNext();
    // The running conversion is done: its target becomes a converted copy of its source.
    void finishRunning(const Foundation::String& sourceResourceHash);

private:
    friend class Foundation::SingletonHolder<ConversionService>;

    ConversionService();
    ~ConversionService();
    ConversionService(const ConversionService&) = delete;
    ConversionService& operator=(const ConversionService&) = delete;

    mutable Poco::FastMutex _mutex; // guards _state and _history
    ConversionState _state;
    Foundation::Map<Model::ItemId, OriginalItemInfo> _history; // target -> source
};

} // namespace Halvern
} // namespace Vantrell
