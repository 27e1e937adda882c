// The process-wide meeting point for pipeline failures: transcoding states post the error text
// of a failed pipeline, and every registered delegate hears it on the posting thread. Delegates
// are not owned; the bus lives from first use until process exit.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingErrorBus
{
public:
    class Delegate
    {
    public:
        // Runs on the posting thread with the bus's lock held: hand the text over and return;
        // do not add or remove delegates from here.
        virtual void onTranscodingError(const Foundation::String& text) = 0;

    protected:
        virtual ~Delegate() {}
    };

    // Registers once more each time, also a delegate already registered.
    virtual void addDelegate(Delegate* delegate) = 0;
    // Drops every registration of the delegate; after it returns the delegate hears nothing.
    virtual void removeDelegate(Delegate* delegate) = 0;
    // Calls every delegate in registration order and returns when the last has returned.
    virtual void postTranscodingError(const Foundation::String& text) = 0;

    virtual ~TranscodingErrorBus() {}

    static TranscodingErrorBus* instance();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
