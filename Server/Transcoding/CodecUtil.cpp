#include "Server/Transcoding/CodecUtil.h"

#include "Server/Foundation/Map.h"
#include "Server/Transcoding/MachineModel.h"

#include <Poco/RegularExpression.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const char* const CodecUtil::CODEC_MISSING_KEY = "codecMissing";

namespace {

Foundation::SingletonHolder<CodecUtil> holder;

// Keeps reports and the user's choice for the life of the process only.
class MemoryReportStore : public CodecUtil::ReportStore
{
public:
    bool reportDisabled() override
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        return _disabled;
    }

    void setReportDisabled(bool disabled) override
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _disabled = disabled;
    }

    void publish(const Foundation::String& key, bool value, bool) override
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _values[key] = value;
    }

private:
    Poco::FastMutex _mutex; // guards _disabled and _values
    bool _disabled = false;
    Foundation::Map<Foundation::String, bool> _values;
};

// When the decision was last taken, in microseconds since the epoch; 0 before the first call.
std::atomic<Poco::Timestamp::TimeVal> lastLogged{0};

const Poco::Timestamp::TimeDiff LOG_SILENCE = 60000000; // 60 s

} // namespace

CodecUtil* CodecUtil::instance()
{
    return holder.get();
}

CodecUtil::CodecUtil()
    : _store(std::make_shared<MemoryReportStore>())
{
}

CodecUtil::~CodecUtil() {}

void CodecUtil::reportMissingCodec(const Foundation::String& message)
{
    std::shared_ptr<ReportStore> store = reportStore();
    if (!store->reportDisabled())
        store->publish(CODEC_MISSING_KEY, true, true);

    Poco::Mutex::ScopedLock lock(_mutex);
    for (MissingCodecDelegate* delegate : _delegates)
        delegate->onMissingCodecReported(message);
}

void CodecUtil::addMissingCodecDelegate(MissingCodecDelegate* delegate)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates->push_back(delegate);
}

void CodecUtil::removeMissingCodecDelegate(MissingCodecDelegate* delegate)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _delegates->remove(delegate);
}

void CodecUtil::clearMissingCodecReport(bool disable)
{
    std::shared_ptr<ReportStore> store = reportStore();
    store->setReportDisabled(disable);
    store->publish(CODEC_MISSING_KEY, false, true);
}

void CodecUtil::setReportStore(const std::shared_ptr<ReportStore>& store)
{
    Poco::FastMutex::ScopedLock lock(_storeMutex);
    _store = store ? store : std::make_shared<MemoryReportStore>();
}

std::shared_ptr<CodecUtil::ReportStore> CodecUtil::reportStore() const
{
    Poco::FastMutex::ScopedLock lock(_storeMutex);
    return _store;
}

int CodecUtil::getVLCStatus()
{
    // No bridge to VLC's codec modules exists on this platform yet; the only VLC the system
    // ships (3.x) is outside the accepted 2.0 to 2.2 anyway.
    return 0;
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailable()
{
    return hardwareAcceleratedTranscodingAvailable(Poco::Timestamp());
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailable(const Poco::Timestamp& now)
{
    // One atomic exchange: callers on several threads each see a distinct previous time.
    const Poco::Timestamp::TimeVal previous = lastLogged.exchange(now.epochMicroseconds());
    const bool log = now.epochMicroseconds() - previous > LOG_SILENCE;
    return hardwareAcceleratedTranscodingAvailableInternal(log);
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailableInternal(bool log)
{
    const Foundation::String model = MachineModel::identifier();
    const bool available = hardwareAccelerationAvailableForModel(model);
    if (log)
    {
        if (available)
            TAVR_STATIC_INFO("Mac Model %s - hardware accelerated transcoding should be available", model.c_str());
        else
            TAVR_STATIC_INFO("Mac Model %s - hardware accelerated transcoding is not available", model.c_str());
    }
    return available;
}

bool CodecUtil::hardwareAccelerationAvailableForModel(const Foundation::String& model)
{
    static const Poco::RegularExpression expression("([a-zA-Z]+)(\\d*),(\\d*)", 0, true);
    Poco::RegularExpression::MatchVec matches;
    if (expression.match(model.str(), 0, matches) != 4 || matches.size() != 4)
        return true;

    const Foundation::String family = model.substr(matches[1].offset, matches[1].length);
    const int major = model.substr(matches[2].offset, matches[2].length).toInt(0);

    struct Generation
    {
        const char* family;
        int firstCapable; // -1: never capable
    };
    static const Generation generations[] = {
        {"iMac", 12},   {"MacPro", 6},     {"Macmini", 5},    {"MacBook", 8},
        {"MacBookAir", 4}, {"MacBookPro", 8}, {"Xserve", -1},
    };
    for (const Generation& generation : generations)
    {
        if (family == generation.family)
            return generation.firstCapable >= 0 && major >= generation.firstCapable;
    }
    return true;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
