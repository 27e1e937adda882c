#include "Server/Core/AppNapPreventer.h"

#include <atomic>

namespace Vantrell {
namespace Halvern {

namespace {

std::atomic<int> liveCount{0};

} // namespace

AppNapPreventer::AppNapPreventer()
    : _private(nullptr)
{
    ++liveCount;
}

AppNapPreventer::~AppNapPreventer()
{
    --liveCount;
}

int AppNapPreventer::activeCount()
{
    return liveCount;
}

} // namespace Halvern
} // namespace Vantrell
