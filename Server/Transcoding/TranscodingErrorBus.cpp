/*
 * Gives callers the one shared bus as the plain interface, so that they need not know
 * TranscodingErrorBusImpl, which busHolder keeps.
 */
#include "Server/Transcoding/TranscodingErrorBus.h"

#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/TranscodingErrorBusImpl.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

Foundation::SingletonHolder<TranscodingErrorBusImpl> busHolder;

} // namespace

TranscodingErrorBus* TranscodingErrorBus::instance()
{
    return busHolder.get();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
