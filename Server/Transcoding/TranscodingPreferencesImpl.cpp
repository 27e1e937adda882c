/*
 * Builds the preference objects once, in the constructor, and then serves reads and writes by key.
 * Each public call takes the mutex, looks the preference up with find() and leaves the work to
 * that object; the store itself adds only the lock, the type check and the error for an unknown
 * key. build() works on the objects directly and without the lock, as no other thread can know the
 * store before its constructor returns.
 */
#include "Server/Transcoding/TranscodingPreferencesImpl.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Transcoding/CodecUtil.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;

TranscodingPreferencesImpl::TranscodingPreferencesImpl()
{
    build(nullptr, std::function<bool()>(), hardwareAccelerationEnabledByDefault());
}

TranscodingPreferencesImpl::TranscodingPreferencesImpl(TranscodingPreferencesHolder* holder,
                                                       std::function<bool()> hardwareAvailable,
                                                       bool enabledByDefault)
{
    build(holder, std::move(hardwareAvailable), enabledByDefault);
}

TranscodingPreferencesImpl::~TranscodingPreferencesImpl()
{
    for (TranscodingPreference* preference : preferences)
        delete preference;
}

// Hands back the same pointer so that build() can still set a value on the preference. The list
// keeps ownership, so callers must not delete it.
TranscodingPreference* TranscodingPreferencesImpl::add(TranscodingPreference* preference)
{
    preferences.get().push_back(preference);
    preference->initialize();
    return preference;
}

void TranscodingPreferencesImpl::build(TranscodingPreferencesHolder* holder, std::function<bool()> hardwareAvailable,
                                       bool enabledByDefault)
{
    add(new HardwareAccelerationAvailablePreference(KEY_HARDWARE_ACCELERATION_AVAILABLE, hardwareAvailable));

    // The function was passed on above without being moved, so it can still be called here. An
    // empty one must not be called, hence the test.
    const bool available =
        hardwareAvailable ? hardwareAvailable() : CodecUtil::hardwareAcceleratedTranscodingAvailable();
    // Both hardware switches share this default. With enabledByDefault true but no hardware
    // available it is false.
    const Value hardwareDefault(enabledByDefault && available);

    add(new PersistentTranscodingPreference(KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING, hardwareDefault, holder));
    add(new EnableHardwareAcceleratedDecodingPreference(KEY_ENABLE_HARDWARE_ACCELERATED_DECODING, hardwareDefault,
                                                        holder));

    Core::InfoUtil& info = Core::InfoUtil::instance();
    bool takenOver = false;

    TranscodingPreference* x264 = add(new PersistentTranscodingPreference(KEY_ADDITIONAL_X264_OPTIONS, Value(""), holder));
    bool present = false;
    const String x264Override = info.getAndClearX264SettingsOverride(present);
    if (present)
    {
        // add() has already initialized the preference, so the override is set last and wins.
        x264->setValue(Value(x264Override));
        takenOver = true;
    }

    TranscodingPreference* cellular =
        add(new PersistentTranscodingPreference(KEY_DISABLE_CELLULAR_STREAM, Value(false), holder));
    // The flag is shared by both overrides; the reset keeps the first answer from counting for the
    // second.
    present = false;
    const bool disableCellular = info.getAndClearDisableCellularStream(present);
    if (present)
    {
        cellular->setValue(Value(disableCellular));
        takenOver = true;
    }

    if (takenOver)
    {
        // The overrides are meant once: without a save the next start would read them from the
        // application preferences again and undo any later change. Storing an unchanged value
        // is the application preferences' way to save.
        info.setDisableMissingCodecReport(info.disableMissingCodecReport());
    }
}

// Scans the list in order and never returns null, so callers use the result without a test.
TranscodingPreference* TranscodingPreferencesImpl::find(const String& key) const
{
    for (TranscodingPreference* preference : preferences)
    {
        if (preference->key == key)
            return preference;
    }
    throw Poco::InvalidArgumentException("Unknown preference key: " + key.str());
}

TranscodingPreferences::Value TranscodingPreferencesImpl::getPreferenceValue(const String& key)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return find(key)->getValue();
}

// An empty value passes the type check for every preference; any other must match the preference's
// own type. The mutex is not recursive and stays held during setValue(), so a preference must not
// call back into the store from there.
void TranscodingPreferencesImpl::setPreferenceValue(const String& key, const Value& value)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    TranscodingPreference* preference = find(key);
    if (value.type != Value::TypeEmpty && value.type != preference->type)
        throw Poco::InvalidArgumentException("Wrong type for preference " + key.str());
    preference->setValue(value);
}

// The names are copied under the lock, so the caller can walk them without holding it.
Foundation::Set<String> TranscodingPreferencesImpl::getPreferenceNames()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    Foundation::Set<String> names;
    for (TranscodingPreference* preference : preferences)
        names.insert(preference->key);
    return names;
}

bool TranscodingPreferencesImpl::preferenceIsReadOnly(const String& key)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return find(key)->readOnly();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
