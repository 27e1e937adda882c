// The engine's sink: a set of logging profiles read from a folder of property files, each of
// which filters every message on its own and writes what it takes. Shared, reference
// counted; registered once with the CategoryManager, which keeps it. Messages arrive on every
// thread; a reload may run on any thread while messages pass.
#pragma once

#include "Server/Core/LoggingProfile.h"
#include "Server/Core/LoggingProfileSinkListener.h"
#include "Server/Core/LoggingSink.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class LoggingProfilesSink : public Sink
{
public:
    typedef Foundation::Vector<Foundation::AutoPtr<LoggingProfile>> ProfileVector;

    // The profile folder inside the application's resources.
    static const char* const PROFILES_FOLDER; // "logging-profiles/"

    LoggingProfilesSink();

    // Hands the message to every profile, in load order; each filters it itself.
    void logMessage(const Category& category, const Message& message) override;

    // Loads a new profile set (see loadProfiles) and, when that succeeds, puts it in place
    // of the old one. An empty folder means the application's profile folder; with
    // consoleOnly only the console profile is loaded.
    void reloadProfiles(const Foundation::String& folder, bool consoleOnly);

    // Reads the profiles of folder. A file that cannot be read is reported on standard error
    // and skipped; other failures raise, and the listeners then get no end call.
    ProfileVector loadProfiles(const Foundation::String& folder, bool consoleOnly);

    // Keeps a reference on listener for the life of the sink.
    void registerListener(LoggingProfileSinkListener* listener);

    void setProfileEnabled(const Foundation::String& name, bool enabled);
    bool isProfileEnabled(const Foundation::String& name) const;

    ProfileVector allProfiles() const;

    // The profile files of entries (full paths, sorted) that a load reads: the console file
    // chosen for user (lower case), and, unless consoleOnly, every file that is not a
    // console file.
    static Foundation::Vector<Foundation::String> selectProfileFiles(const Foundation::Vector<Foundation::String>& entries,
                                                                     const Foundation::String& user, bool consoleOnly);

protected:
    ~LoggingProfilesSink() override;

    // A new profile for a file, holding one reference for the caller.
    virtual LoggingProfile* newLoggingProfile(const Foundation::String& profileName,
                                              const Foundation::String& fileName) = 0;

private:
    typedef Foundation::Vector<Foundation::AutoPtr<LoggingProfileSinkListener>> ListenerVector;

    ListenerVector listenersCopy() const;
    void readProfile(const Foundation::String& path, ListenerVector& listeners, ProfileVector& profiles);

    ProfileVector _profiles; // in load order
    Foundation::Set<Foundation::String> _enabledProfiles;
    ListenerVector _listeners; // in registration order
    mutable Foundation::SpinLock _lock; // guards _profiles, _enabledProfiles and _listeners
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
