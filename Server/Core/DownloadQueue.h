// The files a host has queued for download, by key. Process-wide; any thread.
#pragma once

#include "Server/Foundation/Map.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class DownloadQueue
{
public:
    static DownloadQueue& instance();

private:
    friend class Foundation::SingletonHolder<DownloadQueue>;

    DownloadQueue();
    ~DownloadQueue();
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    Poco::FastMutex _mutex; // guards _queue
    Foundation::Map<Foundation::String, Foundation::Vector<Foundation::String>> _queue;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
