// The process-wide source of the program's identity: its long and short names (the short one
// also names its folders), its versions, and the names of the system and the computer. The
// names are set once at start-up, before other threads exist, and read without a lock after.
// Created on first use; lives until process exit.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Core {

class InfoUtil
{
    TAVR_DECLARE_LOGGING("core.infoUtil")

public:
    static InfoUtil& instance();

    // --- Names and versions

    // "Morvale Server HD" until the application sets its own.
    Foundation::String applicationName() const { return _applicationName; }
    void setApplicationName(const Foundation::String& name) { _applicationName = name; }

    // "MorvaleServerHD" until the application sets its own; names the data and log folders,
    // so it is set before any of them is asked for.
    Foundation::String shortApplicationName() const { return _shortApplicationName; }
    void setShortApplicationName(const Foundation::String& name) { _shortApplicationName = name; }

    // The version clients compare (202.02096) and the one shown to people ("2.2.3-beta6").
    static double serverVersionInternal();
    static Foundation::String serverVersionPublic();

    // The system's NAME and VERSION_ID from os-release; "OS X" and "?" when missing. Read
    // afresh at every call.
    Foundation::String operatingSystemName() const;
    Foundation::String operatingSystemVersion() const;

    // The name set here when there is one; otherwise the PRETTY_HOSTNAME of
    // /etc/machine-info, and without that the host name. Read afresh at every call.
    Foundation::String computerName() const;
    void setComputerName(const Foundation::String& name) { _computerName = name; }

    // Put before the names of log files; empty unless set.
    Foundation::String logFilePrefix() const { return _logFilePrefix; }
    void setLogFilePrefix(const Foundation::String& prefix) { _logFilePrefix = prefix; }

    // --- Secure connections

    // Whether the server's TLS context is ready; the network set-up decides before the HTTP
    // server starts, which reads it at every start. True until set.
    bool areSecureConnectionsSupported() const { return _secureConnectionsSupported; }
    void setAreSecureConnectionsSupported(bool supported) { _secureConnectionsSupported = supported; }

private:
    friend class Foundation::SingletonHolder<InfoUtil>;

    InfoUtil();
    ~InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

    Foundation::String _applicationName;
    Foundation::String _shortApplicationName;
    Foundation::String _computerName;
    Foundation::String _logFilePrefix;
    std::atomic<bool> _secureConnectionsSupported{true};
};

// The value of key in the system's os-release file (/etc/os-release, else
// /usr/lib/os-release); fallback when neither holds it.
Foundation::String getVersionString(const Foundation::String& key, const Foundation::String& fallback);

// The same from the given os-release file only.
Foundation::String getVersionString(const Foundation::String& key, const Foundation::String& fallback,
                                    const Foundation::String& osReleasePath);

// The computer name the system gives: PRETTY_HOSTNAME of the given machine-info file, else
// the host name.
Foundation::String systemComputerName(const Foundation::String& machineInfoPath);

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
