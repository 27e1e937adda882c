#include "Server/Core/DownloadQueue.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

Foundation::SingletonHolder<DownloadQueue> holder;

} // namespace

DownloadQueue& DownloadQueue::instance()
{
    return *holder.get();
}

DownloadQueue::DownloadQueue()
{
}

DownloadQueue::~DownloadQueue()
{
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
