// One key of the transcoding preference store: its type, whether it can be written, how it is
// read and stored, and what happens when it changes. Owned by the store, which serialises
// every call under its own lock; a preference must never call back into the store.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <functional>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingPreferencesHolder;

class TranscodingPreference
{
public:
    typedef TranscodingPreferences::Value Value;

    TranscodingPreference(const Foundation::String& key, int type);
    virtual ~TranscodingPreference();

    // Nothing by default.
    virtual void initialize();
    virtual bool readOnly() const = 0;
    virtual Value getValue() = 0;
    virtual void setValue(const Value& value) = 0;

    const Foundation::String key;
    // The Value type the preference accepts.
    const int type;

private:
    TranscodingPreference(const TranscodingPreference&) = delete;
    TranscodingPreference& operator=(const TranscodingPreference&) = delete;
};

// Whether this computer can accelerate transcoding; computed at every read, never stored.
class HardwareAccelerationAvailablePreference : public TranscodingPreference
{
public:
    typedef std::function<bool()> Decision;

    // An empty decision asks the codec utilities.
    explicit HardwareAccelerationAvailablePreference(const Foundation::String& key, Decision decision = Decision());

    bool readOnly() const override { return true; }
    Value getValue() override;
    // Ignored.
    void setValue(const Value&) override {}

private:
    Decision _decision;
};

// A value kept in the preference file under its key; the default when the key is absent.
class PersistentTranscodingPreference : public TranscodingPreference
{
public:
    // A null holder means the process-wide file, loaded on the first read or write.
    PersistentTranscodingPreference(const Foundation::String& key, const Value& defaultValue,
                                    TranscodingPreferencesHolder* holder = nullptr);

    // Tells valueDidChangeTo the current value, as the initial one.
    void initialize() override;
    bool readOnly() const override { return false; }
    // A stored value of another kind than the default comes back as that kind; an empty,
    // buffer, fraction or timestamp value as the empty value.
    Value getValue() override;
    // Stores and saves, then calls valueDidChangeTo outside the file's lock.
    void setValue(const Value& value) override;

    // Nothing by default.
    virtual void valueDidChangeTo(const Value& value, bool initial);

    const Value defaultValue;

private:
    TranscodingPreferencesHolder& holder();

    TranscodingPreferencesHolder* _holder;
};

// The decoding switch: moves the hardware decoders up or down in GStreamer's automatic
// plugging at start-up and on every change.
class EnableHardwareAcceleratedDecodingPreference : public PersistentTranscodingPreference
{
public:
    // Above GStreamer's primary rank (256) when on; its marginal rank when off.
    static constexpr int RANK_ENABLED = 257;
    static constexpr int RANK_DISABLED = 64;

    using PersistentTranscodingPreference::PersistentTranscodingPreference;

    void valueDidChangeTo(const Value& value, bool initial) override;

    // Sets the rank of every registered factory among the hardware decoders; the others are
    // skipped. Does nothing before GStreamer is initialised.
    static void applyDecoderRanks(bool enabled);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
