/*
 * Reads and writes single preferences through a dictionary that is saved to a file, and passes
 * their values to a hook. Start-up goes from initialize() through getValue() to
 * valueDidChangeTo(); a change goes from setValue() through the dictionary and the save to the
 * same hook. The decoder switch overrides the hook to turn its bool into GStreamer ranks.
 */
#include "Server/Transcoding/TranscodingPreference.h"

#include "Server/Core/Value.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/TranscodingPreferencesHolder.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;

TranscodingPreference::TranscodingPreference(const String& preferenceKey, int preferenceType)
    : key(preferenceKey)
    , type(preferenceType)
{
}

TranscodingPreference::~TranscodingPreference() {}

void TranscodingPreference::initialize() {}

// --- HardwareAccelerationAvailablePreference

HardwareAccelerationAvailablePreference::HardwareAccelerationAvailablePreference(const String& preferenceKey,
                                                                                 Decision decision)
    : TranscodingPreference(preferenceKey, Value::TypeBool)
    , _decision(std::move(decision))
{
}

TranscodingPreference::Value HardwareAccelerationAvailablePreference::getValue()
{
    return Value(_decision ? _decision() : CodecUtil::hardwareAcceleratedTranscodingAvailable());
}

// --- PersistentTranscodingPreference

PersistentTranscodingPreference::PersistentTranscodingPreference(const String& preferenceKey,
                                                                 const Value& defaultPreferenceValue,
                                                                 TranscodingPreferencesHolder* holder)
    : TranscodingPreference(preferenceKey, defaultPreferenceValue.type)
    , defaultValue(defaultPreferenceValue)
    , _holder(holder)
{
}

TranscodingPreferencesHolder& PersistentTranscodingPreference::holder()
{
    return _holder ? *_holder : TranscodingPreferencesHolder::instance();
}

void PersistentTranscodingPreference::initialize()
{
    // Cannot move into the constructor: a virtual call made there would not reach a derived
    // class's override.
    valueDidChangeTo(getValue(), true);
}

TranscodingPreference::Value PersistentTranscodingPreference::getValue()
{
    TranscodingPreferencesHolder& storage = holder();
    // Held from the key test to the read, so no writer using this mutex can come between them.
    Poco::Mutex::ScopedLock lock(storage.mutex);
    Foundation::AutoPtr<Core::Preferences::DictionaryItem> root = storage.preferences.rootDictionary();
    // Tested apart from the read, because a key that is present with an empty value gives the
    // empty value, not the default.
    if (root->items().get().count(key) == 0)
        return defaultValue;

    const Model::Value stored = root->getValue(key, Model::Value());
    switch (stored.type())
    {
    case Model::Value::eTypeString:
        return Value(stored.string());
    case Model::Value::eTypeNumber:
        return Value(stored.number());
    case Model::Value::eTypeBool:
        return Value(stored.boolean());
    default:
        return Value();
    }
}

void PersistentTranscodingPreference::setValue(const Value& value)
{
    Model::Value stored;
    switch (value.type)
    {
    case Value::TypeString:
        stored = Model::Value(value.stringValue);
        break;
    case Value::TypeNumber:
        stored = Model::Value(value.numberValue);
        break;
    case Value::TypeBool:
        stored = Model::Value(value.boolValue);
        break;
    default:
        break;
    }
    {
        TranscodingPreferencesHolder& storage = holder();
        Poco::Mutex::ScopedLock lock(storage.mutex);
        storage.preferences.rootDictionary()->setValue(key, stored);
        // A failed save is logged by the file itself; the value still holds for this run.
        storage.preferences.save();
    }
    // Runs even when the new value equals the old one, since nothing here compares them.
    valueDidChangeTo(value, false);
}

void PersistentTranscodingPreference::valueDidChangeTo(const Value&, bool) {}

// --- EnableHardwareAcceleratedDecodingPreference

namespace {

// The hardware decoders of the platforms that have them; names not registered here are
// simply not found.
const char* const HARDWARE_DECODERS[] = {
    "vtdec_h264_avc_hw", "qsvdec_h264_avc_hw", "qsvdec_h265_hvc1_hw",
    "qsvdec_mpeg2_hw",   "qsvdec_wmv3_hw",     "qsvdec_wmv3_vc1_hw",
};

} // namespace

void EnableHardwareAcceleratedDecodingPreference::valueDidChangeTo(const Value& value, bool)
{
    // Only boolValue counts, whatever the type: a number 1.0 read from the file leaves boolValue
    // false and so gives rank 64.
    applyDecoderRanks(value.boolValue);
}

void EnableHardwareAcceleratedDecodingPreference::applyDecoderRanks(bool enabled)
{
    // A call that comes too early is dropped, not kept for later, so GStreamer must be initialised
    // before initialize() for a stored choice to take effect.
    if (!gst_is_initialized())
        return;
    // With 257 these decoders go ahead of those at the primary rank 256; with 64 they fall behind
    // them but stay available to automatic plugging.
    const guint rank = enabled ? RANK_ENABLED : RANK_DISABLED;
    for (const char* name : HARDWARE_DECODERS)
    {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            continue;
        gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
        // Gives back the reference that the find returned; the rank stays set on the registered
        // factory.
        gst_object_unref(factory);
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
