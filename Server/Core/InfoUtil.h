// The process-wide source of the program's identity: its long and short names (the short one
// also names its folders), its versions, the names of the system and the computer, the
// server's identifiers, password salt and certificate, and the settings of
// "Application.prefs". The names are set once at start-up, before other threads exist, and
// read without a lock after; everything kept in the preference file is used under one
// recursive lock from any thread. Created on first use; lives until process exit.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/Preferences.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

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

    // --- Application preferences
    //
    // Kept in "Application.prefs" in the data folder, read on first use (so the short name is
    // set before). A missing or damaged file reads as empty: every key takes its default.
    // Setters save at once, through a file of mode 0600 in a folder made 0700 when missing;
    // a save that fails keeps the value in memory for this run.

    static constexpr int DEFAULT_INITIAL_PORT = 45633;

    // The file's root; changes reach the disk with the next setter that saves.
    Foundation::AutoPtr<Preferences::DictionaryItem> preferencesDictionary();

    // A Boolean key holding another kind of value reads as false, not as the default.
    bool isExternalAccessAllowed();             // "ExternalAccess", default true
    bool isPortMappingEnabled();                // "PortMapping", default true
    bool useCustomInitialPort();                // "UseCustomInitialPort", default false
    bool disableMissingCodecReport();           // "DisableMissingCodecReport", default false

    // These three store and save only when the value differs from what the getter returns.
    void enableExternalAccess(bool enable);
    void enablePortMapping(bool enable);
    void setUseCustomInitialPort(bool use);
    // This one always stores and saves.
    void setDisableMissingCodecReport(bool disable);

    // "InitialPort", default DEFAULT_INITIAL_PORT.
    int getCustomInitialPort();
    // The custom port when useCustomInitialPort(), else DEFAULT_INITIAL_PORT.
    int getInitialPort();
    // Stores and saves when port differs from getInitialPort().
    void setCustomInitialPort(int port);

    // --- Server connections

    static constexpr int DEFAULT_MAX_CONNECTIONS_PER_CLIENT = 16;

    // "MaxConnectionsPerClient", default DEFAULT_MAX_CONNECTIONS_PER_CLIENT: how many
    // connections one client address may hold open at once on the HTTP server. A value below
    // 1 reads as the default.
    int maxConnectionsPerClient();

    // --- Cast receivers

    // "TrustedCastRootsFile", default empty: a PEM file of the Cast roots that a receiver's
    // device certificate must chain to. Empty leaves receivers unauthenticated.
    Foundation::String trustedCastRootsPath();
    void setTrustedCastRootsPath(const Foundation::String& path);

    // "CastApplicationId", default "CC1AD845" (the platform's default media receiver): the
    // receiver application launched first. A receiver that refuses it gets the default one.
    Foundation::String castApplicationId();
    void setCastApplicationId(const Foundation::String& applicationId);

    // "CastLogoURL", default empty: the image the receiver application may show while idle.
    Foundation::String castLogoURL();
    void setCastLogoURL(const Foundation::String& url);

    // --- Subtitle service

    // "SubtitleServiceHost", default "api.opensubtitles.org": the XML-RPC host of the online
    // subtitle search.
    Foundation::String subtitleServiceHost();
    void setSubtitleServiceHost(const Foundation::String& host);

    // "SubtitleServicePort", default 80 (plain HTTP). A value outside 1 to 65535 reads as 80.
    int subtitleServicePort();
    void setSubtitleServicePort(int port);

    // "SubtitleServiceWebHost", default "www.opensubtitles.org": the service's web site, for
    // its own search page and in messages.
    Foundation::String subtitleServiceWebHost();
    void setSubtitleServiceWebHost(const Foundation::String& host);

    // "HelpForumHost", default empty: the host of the support forum whose pages the settings
    // panel's help buttons open; empty disables those buttons.
    Foundation::String helpForumHost();
    void setHelpForumHost(const Foundation::String& host);

    // --- Server identity

    // "ServerId": a random UUID (36 lower-case characters) made and saved when it is missing
    // or empty. Never shown to clients.
    Foundation::String privateServerId();
    // SHA-1 hex of the private id and "-public": the server's id towards clients.
    Foundation::String publicServerId();
    // "RegeneratedRemoteServerId" when set, else SHA-1 hex of the private id and "-private".
    Foundation::String remoteServerId();
    // Stores the SHA-1 hex of a fresh random UUID as "RegeneratedRemoteServerId".
    void regenerateRemoteServerId();

    // "ServerPin", default empty. Setting a different PIN saves and tells the remote-access
    // services. The PIN is never logged.
    Foundation::String serverPin();
    void setServerPin(const Foundation::String& pin);

    // "ServerPasswordSalt": a random UUID made and saved when the key is absent (an empty
    // value stays). Clients hash the server password with it.
    Foundation::String serverPasswordSalt();
    // Removes the salt and saves; the next serverPasswordSalt() makes a new one.
    void regenerateServerPasswordSalt();

    // --- One-shot overrides, edited by hand and taken over by the transcoding preferences.
    // Each removes its key from memory only; the disk loses it with the next save.

    // Rereads the file first, so an edit made since start-up is seen. present: whether
    // "x264SettingsOverride" was there.
    Foundation::String getAndClearX264SettingsOverride(bool& present);
    // "DisableCellularStream" without rereading.
    bool getAndClearDisableCellularStream(bool& present);

    // --- Certificate

    // The paths of "cert.pem" and "key.pem" when both files are there with 100 bytes at
    // least; otherwise makes a new pair (generateCertificate). False, with both paths empty,
    // when no usable pair could be made.
    bool getCredentialsLocation(Foundation::String& certificatePath, Foundation::String& privateKeyPath);

    // Makes the pair in "Data/Certificate/" of the data folder (made 0700), up to five
    // attempts, and stores the paths as "CertificatePath" and "PrivateKeyPath". False, with
    // the paths not stored, when every attempt failed.
    bool generateCertificate();

    // The password of the key file: "PrivateKeyPassword" of the preferences when set by hand,
    // else the built-in default.
    Foundation::String getPrivateKeyPassword();

    // The hash of the certificate that clients pin, computed once per run; "invalid" for
    // the rest of the run when it could not be computed.
    Foundation::String getCertificateHash();
    // The SHA-1 hex of the certificate hash between two framing pairs: the value a client's
    // "verification" must carry.
    Foundation::String getCertificateHash2();

    // --- Tracker configuration of the remote-access services

    // What the remote-access services lend this class; they set it at their start. Without
    // one the tracker is never allowed and knows no servers.
    class RemoteAccess
    {
    public:
        virtual ~RemoteAccess() {}
        // Takes a stored configuration (timestamps as "%e %b %Y %H:%M:%S", UTC); true when
        // its text parsed.
        virtual bool setConfiguration(const Foundation::String& configuration, const Foundation::String& timestamp,
                                      const Foundation::String& pollingTimestamp, int& pollingIntervalHours) = 0;
        // True when the configuration was fetched anew or found unchanged.
        virtual bool downloadConfiguration() = 0;
        virtual bool getConfiguration(Foundation::String& configuration, Foundation::String& timestamp,
                                      Foundation::String& pollingTimestamp, int& pollingIntervalHours) = 0;
        virtual Foundation::Pick<Foundation::Vector<Foundation::String>> getAddresses() = 0;
        virtual bool isTrackerServiceAllowed() = 0;
        // The server PIN changed: the remote-access server republishes its state.
        virtual void serverStateChanged() = 0;
    };

    // Not owned (null detaches). Returns once no call into the one it replaces is in flight,
    // so that one may go right after.
    void setRemoteAccess(RemoteAccess* remoteAccess);

    // Where the remote-access services turn, each empty by default (nothing is contacted):
    // "TrackerConfigurationHost", the host (with an optional ":port") that publishes the
    // tracker configuration; "AddressEchoHost", the host that tells the server its external
    // address; "TrackerStateIV", the 16-byte initialisation vector of the state sent to the
    // tracker, as 32 hexadecimal digits, which must be the one the tracker uses.
    Foundation::String trackerConfigurationHost();
    Foundation::String addressEchoHost();
    Foundation::String trackerStateIV();

    // Hands the stored configuration to the tracker services, has them fetch it again and
    // stores what they then hold.
    void updateTrackerConfiguration();
    bool isTrackerServiceAllowed();
    Foundation::Pick<Foundation::Vector<Foundation::String>> trackerServerAddresses();

private:
    friend class Foundation::SingletonHolder<InfoUtil>;

    InfoUtil();
    ~InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

    Preferences& preferencesLocked();
    bool readBool(const char* key, bool fallback);
    Foundation::String readString(const char* key);
    void storeAndSave(const char* key, const Model::Value& value);
    void saveLocked();

    // The remote access for the span of one call; setRemoteAccess waits for every such span.
    class RemoteAccessUse
    {
    public:
        explicit RemoteAccessUse(InfoUtil& info);
        ~RemoteAccessUse();
        RemoteAccessUse(const RemoteAccessUse&) = delete;
        RemoteAccessUse& operator=(const RemoteAccessUse&) = delete;

        RemoteAccess* operator->() const { return _remote; }
        explicit operator bool() const { return _remote != nullptr; }

    private:
        InfoUtil& _info;
        RemoteAccess* _remote;
    };

    Foundation::String _applicationName;
    Foundation::String _shortApplicationName;
    Foundation::String _computerName;
    Foundation::String _logFilePrefix;
    std::atomic<bool> _secureConnectionsSupported{true};

    Poco::Mutex _mutex; // recursive; guards _certificateHash, _preferences
    Foundation::String _certificateHash;
    std::unique_ptr<Preferences> _preferences;

    std::mutex _remoteAccessMutex; // guards _remoteAccess, _remoteAccessCalls
    std::condition_variable _remoteAccessIdle;
    RemoteAccess* _remoteAccess = nullptr;
    int _remoteAccessCalls = 0;
};

// A random (version 4) UUID from the system's strong random source, as 36 lower-case
// characters. Raises Poco::SystemException when no random bytes can be had.
Foundation::String randomUUID();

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
