// The error bus the process uses (TranscodingErrorBus::instance()); separate instances serve
// tests. Any thread may register, unregister and post.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/TranscodingErrorBus.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingErrorBusImpl : public TranscodingErrorBus
{
public:
    TranscodingErrorBusImpl();
    ~TranscodingErrorBusImpl() override;

    void addDelegate(Delegate* delegate) override;
    void removeDelegate(Delegate* delegate) override;
    void postTranscodingError(const Foundation::String& text) override;

private:
    TranscodingErrorBusImpl(const TranscodingErrorBusImpl&) = delete;
    TranscodingErrorBusImpl& operator=(const TranscodingErrorBusImpl&) = delete;

    Foundation::List<Delegate*> _delegates; // in registration order, repeats kept
    Poco::Mutex _mutex;                     // guards _delegates; held for a whole delivery
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
