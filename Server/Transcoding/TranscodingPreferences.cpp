/*
 * Holds the preference key texts, the process-wide store and the typed value that passes through
 * it. Each one-argument Value constructor sets one field and the type, leaving the other fields at
 * their defaults. The on-by-default flag lives outside the store, so it can be set before the
 * store exists.
 */
#include "Server/Transcoding/TranscodingPreferences.h"

#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/TranscodingPreferencesImpl.h"

#include <atomic>
#include <climits>
#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

const Foundation::String keyHardwareAccelerationAvailable("HardwareAccelerationAvailable");
// The text, not the variable name, is what a stored file holds: false under
// "EnableHardwareAcceleratedDecoding" turns the encoding switch off.
const Foundation::String keyEncodingSwitch("EnableHardwareAcceleratedDecoding");
const Foundation::String keyDecodingSwitch("EnableHardwareAcceleratedEncoding");
const Foundation::String keyAdditionalX264Options("AdditonalX264Options");
const Foundation::String keyDisableCellularStream("DisableCellularStream");

std::atomic<bool> enabledByDefault{true};

Foundation::SingletonHolder<TranscodingPreferencesImpl> store;

} // namespace

const Foundation::String& TranscodingPreferences::KEY_HARDWARE_ACCELERATION_AVAILABLE = keyHardwareAccelerationAvailable;
const Foundation::String& TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING = keyEncodingSwitch;
const Foundation::String& TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_DECODING = keyDecodingSwitch;
const Foundation::String& TranscodingPreferences::KEY_ADDITIONAL_X264_OPTIONS = keyAdditionalX264Options;
const Foundation::String& TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM = keyDisableCellularStream;

// Without this overload a string literal would pick the bool constructor, as pointer to bool is a
// built-in conversion and beats the one to String.
TranscodingPreferences::Value::Value(const char* string)
    : stringValue(string ? string : "")
    , type(TypeString)
{
}

TranscodingPreferences::Value::Value(const Foundation::String& string)
    : stringValue(string)
    , type(TypeString)
{
}

// An int argument does not compile, since it converts equally well to double and bool; pass 5.0,
// not 5.
TranscodingPreferences::Value::Value(double number)
    : numberValue(number)
    , type(TypeNumber)
{
}

TranscodingPreferences::Value::Value(bool boolean)
    : boolValue(boolean)
    , type(TypeBool)
{
}

int TranscodingPreferences::Value::intValue() const
{
    // std::round rounds half away from zero; out-of-range numbers are held at the limits.
    if (std::isnan(numberValue))
        return 0;
    // NaN has to leave first: it fails both limit tests below and would reach the cast, which is
    // undefined for it. 2.5 gives 3, -2.5 gives -3 and 3e9 gives INT_MAX.
    const double rounded = std::round(numberValue);
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(rounded);
}

const TranscodingPreferences::Value& TranscodingPreferences::Value::emptyValue()
{
    static const Value empty;
    return empty;
}

TranscodingPreferences& TranscodingPreferences::instance()
{
    return *store.get();
}

void TranscodingPreferences::setHardwareAccelerationEnabledByDefault(bool enabled)
{
    enabledByDefault.store(enabled);
}

bool TranscodingPreferences::hardwareAccelerationEnabledByDefault()
{
    return enabledByDefault.load();
}

TranscodingPreferences::~TranscodingPreferences() {}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
