// The process-wide codec utilities: collects reports of codecs the system lacks (publishes
// "codecMissing" and tells the registered delegates), says whether an installed VLC's codecs
// can be used, and decides from the machine's model whether hardware-accelerated transcoding
// is available. Reached through instance(); reports arrive on bus and analysis threads, the
// hardware decision is asked from any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class CodecUtil
{
    TAVR_DECLARE_LOGGING("transcoding.codecUtil")

public:
    // Told of every missing-codec report, on the reporting thread, with the delegate list's
    // lock held: hand user-interface work to the main thread.
    class MissingCodecDelegate
    {
    public:
        virtual void onMissingCodecReported(const Foundation::String& message) = 0;

    protected:
        ~MissingCodecDelegate() = default;
    };

    // The published-state key of a missing-codec report.
    static const char* const CODEC_MISSING_KEY; // "codecMissing"

    // Throws Poco::NotFoundException once released at exit.
    static CodecUtil* instance();

    // Publishes "codecMissing" as true (unless the user silenced reports) and tells every
    // delegate, in registration order, even when silenced.
    void reportMissingCodec(const Foundation::String& message);

    // No duplicate check: a delegate added twice is told twice.
    void addMissingCodecDelegate(MissingCodecDelegate* delegate);
    // Removes every registration of the delegate.
    void removeMissingCodecDelegate(MissingCodecDelegate* delegate);

    // Stores the user's choice (the preference "DisableMissingCodecReport") and sets
    // "codecMissing" back to false.
    void clearMissingCodecReport(bool disable);

    // 1 when VLC's codecs can be used, 0 when not, -1 when VLC's libraries are built for
    // another processor.
    static int getVLCStatus();

    // The hardware decision, logged on the first call and again after 60 s without a call.
    static bool hardwareAcceleratedTranscodingAvailable();
    // The same, taking now as the current time.
    static bool hardwareAcceleratedTranscodingAvailable(const Poco::Timestamp& now);
    // The decision for this machine; logged when log is true.
    static bool hardwareAcceleratedTranscodingAvailableInternal(bool log);
    // The decision for a model identifier ("MacBookPro8,1"): no for the families and
    // generations that lack the hardware, yes for everything else.
    static bool hardwareAccelerationAvailableForModel(const Foundation::String& model);

private:
    friend class Foundation::SingletonHolder<CodecUtil>;

    CodecUtil();
    ~CodecUtil();
    CodecUtil(const CodecUtil&) = delete;
    CodecUtil& operator=(const CodecUtil&) = delete;

    Foundation::List<MissingCodecDelegate*> _delegates; // not owned, in registration order
    Poco::Mutex _mutex;                                 // guards _delegates
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
