/*
 * Passes missing-codec reports on to a published state value and to the registered delegates, and
 * answers whether an installed VLC is usable and whether this Mac model can transcode in hardware.
 * A report sets the state first, then walks the delegate list under the mutex that adding and
 * removing also take. The hardware question passes through layers: one supplies the time, the next
 * decides whether to log, the last compares the model with a table.
 */
#include "Server/Transcoding/CodecUtil.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/ManagerState.h"
#include "Server/Transcoding/MachineModel.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <Poco/RegularExpression.h>

#include <json/value.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const char* const CodecUtil::CODEC_MISSING_KEY = "codecMissing";

namespace {

Foundation::SingletonHolder<CodecUtil> holder;

// When the decision was last taken, in microseconds since the epoch; 0 before the first call.
std::atomic<Poco::Timestamp::TimeVal> lastLogged{0};

const Poco::Timestamp::TimeDiff LOG_SILENCE = 60000000; // 60 s

} // namespace

CodecUtil* CodecUtil::instance()
{
    return holder.get();
}

CodecUtil::CodecUtil() {}

CodecUtil::~CodecUtil() {}

void CodecUtil::reportMissingCodec(const Foundation::String& message)
{
    if (!Core::InfoUtil::instance().disableMissingCodecReport())
        Model::ManagerState::instance().setValue(CODEC_MISSING_KEY, Json::Value(true), true);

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
    Core::InfoUtil::instance().setDisableMissingCodecReport(disable);
    Model::ManagerState::instance().setValue(CODEC_MISSING_KEY, Json::Value(false), true);
}

int CodecUtil::getVLCStatus()
{
    bool wrongArchitecture = false;
    VLC::Instance* instance = VLC::Instance::getInstance(&wrongArchitecture);
    if (!instance)
        return wrongArchitecture ? -1 : 0;
    const int version = instance->getVersion();
    // Keeps VLC loaded for the playback that is likely to follow the question.
    VLC::Instance::scheduleRelease();
    // An instance that loads but reports version 0 counts as unusable, the same answer as no
    // instance at all.
    return version != 0 ? 1 : 0;
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailable()
{
    return hardwareAcceleratedTranscodingAvailable(Poco::Timestamp());
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailable(const Poco::Timestamp& now)
{
    // One atomic exchange: callers on several threads each see a distinct previous time.
    const Poco::Timestamp::TimeVal previous = lastLogged.exchange(now.epochMicroseconds());
    // On the first call previous is 0, so the difference is the whole time since the epoch and the
    // answer is logged. Every call stores its own time: calls 30 s apart stay silent however long
    // they go on.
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
    // The count includes the whole match: "MacBookPro8,1" gives 4, for the match itself,
    // "MacBookPro", "8" and "1". An identifier without a comma does not match and counts as
    // capable.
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
        // The whole family name is compared, so a MacBookPro is not taken for a MacBook.
        // "MacBookPro8,1" passes with 8 >= 8, "Macmini4,1" fails with 4 < 5, and an Xserve fails
        // whatever its number.
        if (family == generation.family)
            return generation.firstCapable >= 0 && major >= generation.firstCapable;
    }
    return true;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
