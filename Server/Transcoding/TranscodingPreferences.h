// The engine's persistent transcoding switches (hardware acceleration, extra x264 options, the
// cellular variant) behind a small typed store kept in "Transcoding.prefs", plus the computed,
// read-only answer whether this computer can accelerate transcoding at all. One process-wide
// store (instance()); every operation is safe from any thread.
#pragma once

#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingPreferences
{
public:
    // A plain typed value; only the field of its type is meaningful.
    struct Value
    {
        // Stored as numbers; fixed.
        enum Type
        {
            TypeEmpty = 0,
            TypeString = 1,
            TypeNumber = 2,
            TypeBool = 3
        };

        Value() = default;
        Value(const char* string);
        Value(const Foundation::String& string);
        Value(double number);
        Value(bool boolean);

        // numberValue rounded half away from zero.
        int intValue() const;

        // The shared value of type TypeEmpty.
        static const Value& emptyValue();

        Foundation::String stringValue;
        double numberValue = 0.0;
        bool boolValue = false;
        int type = TypeEmpty;
    };

    // The key texts of the two hardware switches are crossed on purpose: stored files rely on
    // it. Name a switch by its constant, never by its text.
    static const Foundation::String& KEY_HARDWARE_ACCELERATION_AVAILABLE;     // "HardwareAccelerationAvailable"
    static const Foundation::String& KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING; // "EnableHardwareAcceleratedDecoding"
    static const Foundation::String& KEY_ENABLE_HARDWARE_ACCELERATED_DECODING; // "EnableHardwareAcceleratedEncoding"
    static const Foundation::String& KEY_ADDITIONAL_X264_OPTIONS;             // "AdditonalX264Options"
    static const Foundation::String& KEY_DISABLE_CELLULAR_STREAM;             // "DisableCellularStream"

    // The process-wide store, made on first use. Throws Poco::NotFoundException once released
    // at exit.
    static TranscodingPreferences& instance();

    // Whether the hardware switches default to on (where the hardware allows it). Takes effect
    // only before the first instance(): the defaults are fixed when the store is built.
    static void setHardwareAccelerationEnabledByDefault(bool enabled);
    static bool hardwareAccelerationEnabledByDefault();

    // Each throws Poco::InvalidArgumentException "Unknown preference key: <key>" for a key
    // that names no preference.
    virtual Value getPreferenceValue(const Foundation::String& key) = 0;
    // Also throws "Wrong type for preference <key>" for a non-empty value of another type;
    // nothing is stored then.
    virtual void setPreferenceValue(const Foundation::String& key, const Value& value) = 0;
    // Every key, sorted.
    virtual Foundation::Set<Foundation::String> getPreferenceNames() = 0;
    virtual bool preferenceIsReadOnly(const Foundation::String& key) = 0;

    virtual ~TranscodingPreferences();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
