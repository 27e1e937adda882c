// The transcoding preference store: the five preferences in a fixed order, found by key under
// one lock. The process-wide store (TranscodingPreferences::instance()) keeps its file in the
// Application Support folder, asks the codec utilities about the hardware and takes the
// one-time overrides out of the application preferences when it is built. Any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Transcoding/TranscodingPreference.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Mutex.h>

#include <functional>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingPreferencesHolder;

class TranscodingPreferencesImpl : public TranscodingPreferences
{
    TAVR_DECLARE_LOGGING("transcoding.preferences")

public:
    // The process's store.
    TranscodingPreferencesImpl();
    // A store over the given file (null: the process's), with the given hardware decision
    // (empty: the codec utilities') and default for the hardware switches.
    TranscodingPreferencesImpl(TranscodingPreferencesHolder* holder, std::function<bool()> hardwareAvailable,
                               bool enabledByDefault);
    ~TranscodingPreferencesImpl() override;

    Value getPreferenceValue(const Foundation::String& key) override;
    void setPreferenceValue(const Foundation::String& key, const Value& value) override;
    Foundation::Set<Foundation::String> getPreferenceNames() override;
    bool preferenceIsReadOnly(const Foundation::String& key) override;

private:
    TranscodingPreferencesImpl(const TranscodingPreferencesImpl&) = delete;
    TranscodingPreferencesImpl& operator=(const TranscodingPreferencesImpl&) = delete;

    void build(TranscodingPreferencesHolder* holder, std::function<bool()> hardwareAvailable, bool enabledByDefault);
    // Appends, then initializes.
    TranscodingPreference* add(TranscodingPreference* preference);
    // Throws for an unknown key; mutex held.
    TranscodingPreference* find(const Foundation::String& key) const;

    Foundation::List<TranscodingPreference*> preferences; // owned, in creation order
    Poco::FastMutex mutex;                                 // guards every operation
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
