// The storage behind the persistent transcoding preferences: the preference file and the lock
// every access to it takes. The process-wide one (instance()) keeps "Transcoding.prefs" in the
// Application Support folder and loads it on first use; tests make their own over any path.
#pragma once

#include "Server/Core/Preferences.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingPreferencesHolder
{
public:
    static const char* const FILE_NAME; // "Transcoding.prefs"

    // Loads the file at path (a missing file reads as empty).
    explicit TranscodingPreferencesHolder(const Foundation::String& path);

    static TranscodingPreferencesHolder& instance();

    Poco::Mutex mutex; // recursive; guards preferences
    Core::Preferences preferences;

private:
    friend class Foundation::SingletonHolder<TranscodingPreferencesHolder>;

    TranscodingPreferencesHolder();
    TranscodingPreferencesHolder(const TranscodingPreferencesHolder&) = delete;
    TranscodingPreferencesHolder& operator=(const TranscodingPreferencesHolder&) = delete;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
