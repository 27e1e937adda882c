/*
 * Reads and changes the settings of one preference file, and makes the values that must exist
 * before their first use: server id, password salt and key pair. Preference getters go through
 * readString() or readBool(), or ask the root themselves when they need another default;
 * preference setters go through storeAndSave(), which changes the tree in memory and then saves.
 * _mutex is recursive, so a method can hold it over a read and the write that depends on it. The
 * remote-access object has its own mutex and a count of running calls, which lets tracker
 * downloads run without holding _mutex.
 */
#include "Server/Core/InfoUtil.h"

#include "Server/Core/PathManager.h"
#include "Server/Core/PrivateFile.h"
#include "Server/Core/ServerCertificate.h"
#include "Server/Core/ShellAssignments.h"
#include "Server/Foundation/Buffer.h"

#include <Poco/Exception.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

Foundation::SingletonHolder<InfoUtil> holder;

const char* const OS_RELEASE = "/etc/os-release";
const char* const OS_RELEASE_FALLBACK = "/usr/lib/os-release";
const char* const MACHINE_INFO = "/etc/machine-info";

const char* const PREFERENCES_FILE = "Application.prefs";
const char* const CERTIFICATE_FOLDER = "Data/Certificate/";
const char* const CERTIFICATE_FILE = "cert.pem";
const char* const PRIVATE_KEY_FILE = "key.pem";
const char* const DEFAULT_PRIVATE_KEY_PASSWORD = "PlivotGrundSekta";
const char* const INVALID_HASH = "invalid";
// The framing of the certificate hash in a client's "verification" value.
const char* const VERIFICATION_PREFIX = "<[";
const char* const VERIFICATION_SUFFIX = "]>";
const int CERTIFICATE_ATTEMPTS = 5;
// A floor that catches empty or cut-off files without looking at the content: 99 bytes is too
// small, 100 is enough.
const Poco::Int64 MINIMUM_CREDENTIALS_FILE_SIZE = 100;

// These strings are the keys as they stand in the saved file. Renaming one loses the stored
// setting: a renamed server id key would read as empty, and privateServerId() would make a new
// identity.
const char* const KEY_EXTERNAL_ACCESS = "ExternalAccess";
const char* const KEY_PORT_MAPPING = "PortMapping";
const char* const KEY_USE_CUSTOM_INITIAL_PORT = "UseCustomInitialPort";
const char* const KEY_INITIAL_PORT = "InitialPort";
const char* const KEY_MAX_CONNECTIONS_PER_CLIENT = "MaxConnectionsPerClient";
const char* const KEY_DISABLE_MISSING_CODEC_REPORT = "DisableMissingCodecReport";
const char* const KEY_SERVER_ID = "ServerId";
const char* const KEY_REMOTE_SERVER_ID = "RegeneratedRemoteServerId";
const char* const KEY_SERVER_PIN = "ServerPin";
const char* const KEY_SERVER_PASSWORD_SALT = "ServerPasswordSalt";
const char* const KEY_CERTIFICATE_PATH = "CertificatePath";
const char* const KEY_PRIVATE_KEY_PATH = "PrivateKeyPath";
const char* const KEY_PRIVATE_KEY_PASSWORD = "PrivateKeyPassword";
const char* const KEY_TRACKER_CONFIGURATION = "trackerConfiguration";
const char* const KEY_TRACKER_TIMESTAMP = "trackerConfigurationTimestamp";
const char* const KEY_TRACKER_POLLING_TIMESTAMP = "trackerConfigurationPollingTimestamp";
const char* const KEY_TRACKER_POLLING_INTERVAL = "trackerConfigurationPollingInterval";
const char* const KEY_TRACKER_CONFIGURATION_HOST = "TrackerConfigurationHost";
const char* const KEY_ADDRESS_ECHO_HOST = "AddressEchoHost";
const char* const KEY_TRACKER_STATE_IV = "TrackerStateIV";
const char* const KEY_X264_SETTINGS_OVERRIDE = "x264SettingsOverride";
const char* const KEY_DISABLE_CELLULAR_STREAM = "DisableCellularStream";
const char* const KEY_TRUSTED_CAST_ROOTS_FILE = "TrustedCastRootsFile";
const char* const KEY_CAST_APPLICATION_ID = "CastApplicationId";
const char* const DEFAULT_CAST_APPLICATION_ID = "CC1AD845";
const char* const KEY_CAST_LOGO_URL = "CastLogoURL";
const char* const KEY_SUBTITLE_SERVICE_HOST = "SubtitleServiceHost";
const char* const DEFAULT_SUBTITLE_SERVICE_HOST = "api.opensubtitles.org";
const char* const KEY_SUBTITLE_SERVICE_PORT = "SubtitleServicePort";
const int DEFAULT_SUBTITLE_SERVICE_PORT = 80;
const char* const KEY_SUBTITLE_SERVICE_WEB_HOST = "SubtitleServiceWebHost";
const char* const DEFAULT_SUBTITLE_SERVICE_WEB_HOST = "www.opensubtitles.org";
const char* const KEY_HELP_FORUM_HOST = "HelpForumHost";

typedef Poco::Mutex::ScopedLock ScopedLock;

String sha1(const String& text)
{
    return Foundation::Buffer(text.begin(), text.end()).SHA1();
}

// The size of the file at path, or -1 when there is none.
Poco::Int64 fileSize(const String& path)
{
    struct stat status;
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return -1;
    return status.st_size;
}

// A missing file needs no test of its own: fileSize() gives -1 for it, which is below the minimum.
bool isUsableCredentialsFile(const String& path)
{
    return fileSize(path) >= MINIMUM_CREDENTIALS_FILE_SIZE;
}

} // namespace

InfoUtil::InfoUtil()
    : _applicationName("Morvale Server HD")
    , _shortApplicationName("MorvaleServerHD")
{
}

// The preferences are dropped unsaved: every setter has saved already.
InfoUtil::~InfoUtil() {}

InfoUtil& InfoUtil::instance()
{
    return *holder.get();
}

double InfoUtil::serverVersionInternal()
{
    return 202.02096;
}

String InfoUtil::serverVersionPublic()
{
    return "2.2.3-beta6";
}

String InfoUtil::operatingSystemName() const
{
    return getVersionString("NAME", "OS X");
}

String InfoUtil::operatingSystemVersion() const
{
    return getVersionString("VERSION_ID", "?");
}

String InfoUtil::computerName() const
{
    if (!_computerName.empty())
        return _computerName;
    return systemComputerName(MACHINE_INFO);
}

// --- Application preferences

Preferences& InfoUtil::preferencesLocked()
{
    // Needs _mutex held by the caller. The object is created once and not replaced afterwards, so
    // the reference stays valid for the life of this InfoUtil.
    if (!_preferences)
    {
        const String path = PathManager::instance().getPath(PathManager::ApplicationSupportPath, PREFERENCES_FILE, false);
        _preferences.reset(new Preferences(path));
    }
    return *_preferences;
}

Foundation::AutoPtr<Preferences::DictionaryItem> InfoUtil::preferencesDictionary()
{
    ScopedLock lock(_mutex);
    return preferencesLocked().rootDictionary();
}

bool InfoUtil::readBool(const char* key, bool fallback)
{
    ScopedLock lock(_mutex);
    return preferencesLocked().rootDictionary()->getValue(key, Model::Value(fallback)).boolean();
}

// A missing key and a stored empty string both come back as "". Code that must tell them apart
// looks in items(), as serverPasswordSalt() does.
String InfoUtil::readString(const char* key)
{
    ScopedLock lock(_mutex);
    return preferencesLocked().rootDictionary()->getValue(key, Model::Value(String())).string();
}

// Changes the tree first, then saves the whole file. A failed save is logged and not reported to
// the caller; the value stays in memory, so a later save can still write it.
void InfoUtil::storeAndSave(const char* key, const Model::Value& value)
{
    ScopedLock lock(_mutex);
    preferencesLocked().rootDictionary()->setValue(key, value);
    saveLocked();
}

// Needs _mutex held by the caller. Folder, file mode and content come in that order, and a failure
// in either of the first two returns before save(). createFolder() reports by throwing, prepare()
// by its result and errno.
void InfoUtil::saveLocked()
{
    Preferences& preferences = preferencesLocked();
    const String& path = preferences.path();
    // The file holds the ids, the salt and the PIN: it is made private before the first
    // byte is written, and the saver keeps that mode when it replaces the file.
    try
    {
        PrivateFile::createFolder(path);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Cannot write preference file %s: %s", path.c_str(), e.displayText().c_str());
        return;
    }
    if (!PrivateFile::prepare(path))
    {
        TAVR_WARNING("Cannot write preference file %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    preferences.save();
}

bool InfoUtil::isExternalAccessAllowed()
{
    return readBool(KEY_EXTERNAL_ACCESS, true);
}

bool InfoUtil::isPortMappingEnabled()
{
    return readBool(KEY_PORT_MAPPING, true);
}

bool InfoUtil::useCustomInitialPort()
{
    return readBool(KEY_USE_CUSTOM_INITIAL_PORT, false);
}

bool InfoUtil::disableMissingCodecReport()
{
    return readBool(KEY_DISABLE_MISSING_CODEC_REPORT, false);
}

// One lock covers the comparison and the store, both of which lock again. The comparison uses the
// effective value: with no key in the file, enabling equals the default true and writes nothing,
// while disabling stores false.
void InfoUtil::enableExternalAccess(bool enable)
{
    ScopedLock lock(_mutex);
    if (enable != isExternalAccessAllowed())
        storeAndSave(KEY_EXTERNAL_ACCESS, enable);
}

void InfoUtil::enablePortMapping(bool enable)
{
    ScopedLock lock(_mutex);
    if (enable != isPortMappingEnabled())
        storeAndSave(KEY_PORT_MAPPING, enable);
}

void InfoUtil::setUseCustomInitialPort(bool use)
{
    ScopedLock lock(_mutex);
    if (use != useCustomInitialPort())
        storeAndSave(KEY_USE_CUSTOM_INITIAL_PORT, use);
}

void InfoUtil::setDisableMissingCodecReport(bool disable)
{
    storeAndSave(KEY_DISABLE_MISSING_CODEC_REPORT, disable);
}

int InfoUtil::getCustomInitialPort()
{
    ScopedLock lock(_mutex);
    return preferencesLocked().rootDictionary()->getValue(KEY_INITIAL_PORT, Model::Value(DEFAULT_INITIAL_PORT)).intValue();
}

// The switch and the number are read under one lock, so they belong together. With 50000 stored,
// the result is 45633 while the switch is off and 50000 while it is on.
int InfoUtil::getInitialPort()
{
    ScopedLock lock(_mutex);
    return useCustomInitialPort() ? getCustomInitialPort() : DEFAULT_INITIAL_PORT;
}

void InfoUtil::setCustomInitialPort(int port)
{
    ScopedLock lock(_mutex);
    if (port != getInitialPort())
        storeAndSave(KEY_INITIAL_PORT, port);
}

// --- Server connections

int InfoUtil::maxConnectionsPerClient()
{
    ScopedLock lock(_mutex);
    const int limit = preferencesLocked()
                          .rootDictionary()
                          ->getValue(KEY_MAX_CONNECTIONS_PER_CLIENT, Model::Value(DEFAULT_MAX_CONNECTIONS_PER_CLIENT))
                          .intValue();
    // Corrected on reading, so a value edited by hand is covered and the file keeps it: 0 and -3
    // give 16, 1 stays 1.
    return limit >= 1 ? limit : DEFAULT_MAX_CONNECTIONS_PER_CLIENT;
}

// --- Cast receivers

String InfoUtil::trustedCastRootsPath()
{
    return readString(KEY_TRUSTED_CAST_ROOTS_FILE);
}

void InfoUtil::setTrustedCastRootsPath(const String& path)
{
    storeAndSave(KEY_TRUSTED_CAST_ROOTS_FILE, path);
}

// Asks the root directly because readString() can give no default but "". The default stands in
// for a missing key, not for a stored empty string.
String InfoUtil::castApplicationId()
{
    ScopedLock lock(_mutex);
    return preferencesLocked()
        .rootDictionary()
        ->getValue(KEY_CAST_APPLICATION_ID, Model::Value(String(DEFAULT_CAST_APPLICATION_ID)))
        .string();
}

void InfoUtil::setCastApplicationId(const String& applicationId)
{
    storeAndSave(KEY_CAST_APPLICATION_ID, applicationId);
}

String InfoUtil::castLogoURL()
{
    return readString(KEY_CAST_LOGO_URL);
}

void InfoUtil::setCastLogoURL(const String& url)
{
    storeAndSave(KEY_CAST_LOGO_URL, url);
}

String InfoUtil::helpForumHost()
{
    return readString(KEY_HELP_FORUM_HOST);
}

void InfoUtil::setHelpForumHost(const String& host)
{
    storeAndSave(KEY_HELP_FORUM_HOST, host);
}

// --- Subtitle service

String InfoUtil::subtitleServiceHost()
{
    ScopedLock lock(_mutex);
    return preferencesLocked()
        .rootDictionary()
        ->getValue(KEY_SUBTITLE_SERVICE_HOST, Model::Value(String(DEFAULT_SUBTITLE_SERVICE_HOST)))
        .string();
}

void InfoUtil::setSubtitleServiceHost(const String& host)
{
    storeAndSave(KEY_SUBTITLE_SERVICE_HOST, host);
}

int InfoUtil::subtitleServicePort()
{
    ScopedLock lock(_mutex);
    const int port = preferencesLocked()
                         .rootDictionary()
                         ->getValue(KEY_SUBTITLE_SERVICE_PORT, Model::Value(DEFAULT_SUBTITLE_SERVICE_PORT))
                         .intValue();
    // The setter stores any number and the range is applied here: 65535 passes, 0 and 65536 give
    // 80.
    return port >= 1 && port <= 65535 ? port : DEFAULT_SUBTITLE_SERVICE_PORT;
}

void InfoUtil::setSubtitleServicePort(int port)
{
    storeAndSave(KEY_SUBTITLE_SERVICE_PORT, port);
}

String InfoUtil::subtitleServiceWebHost()
{
    ScopedLock lock(_mutex);
    return preferencesLocked()
        .rootDictionary()
        ->getValue(KEY_SUBTITLE_SERVICE_WEB_HOST, Model::Value(String(DEFAULT_SUBTITLE_SERVICE_WEB_HOST)))
        .string();
}

void InfoUtil::setSubtitleServiceWebHost(const String& host)
{
    storeAndSave(KEY_SUBTITLE_SERVICE_WEB_HOST, host);
}

// --- Server identity

String InfoUtil::privateServerId()
{
    // Held from the read to the save. Otherwise two first callers could each make an id, and one
    // would go on using an id the other had overwritten.
    ScopedLock lock(_mutex);
    String id = readString(KEY_SERVER_ID);
    if (id.empty())
    {
        id = randomUUID();
        storeAndSave(KEY_SERVER_ID, id);
    }
    return id;
}

String InfoUtil::publicServerId()
{
    return sha1(privateServerId() + "-public");
}

// A regenerated id takes precedence over the derived one. The "-private" suffix makes the derived
// id differ from publicServerId(), though both come from the same private id.
String InfoUtil::remoteServerId()
{
    ScopedLock lock(_mutex);
    const String regenerated = readString(KEY_REMOTE_SERVER_ID);
    if (!regenerated.empty())
        return regenerated;
    return sha1(privateServerId() + "-private");
}

// Takes no lock itself, as the single store does so. The private id is left alone, so
// publicServerId() stays the same and only the remote id changes.
void InfoUtil::regenerateRemoteServerId()
{
    const String id = sha1(randomUUID());
    storeAndSave(KEY_REMOTE_SERVER_ID, id);
}

String InfoUtil::serverPin()
{
    return readString(KEY_SERVER_PIN);
}

void InfoUtil::setServerPin(const String& pin)
{
    {
        ScopedLock lock(_mutex);
        if (pin == serverPin())
            return;
        storeAndSave(KEY_SERVER_PIN, pin);
    }
    // Told outside the lock: the server reads the PIN back while it republishes.
    RemoteAccessUse remote(*this);
    if (remote)
        remote->serverStateChanged();
}

String InfoUtil::serverPasswordSalt()
{
    ScopedLock lock(_mutex);
    // Presence, not emptiness: an empty salt someone stored stays.
    if (preferencesLocked().rootDictionary()->items().get().count(KEY_SERVER_PASSWORD_SALT) == 0)
        storeAndSave(KEY_SERVER_PASSWORD_SALT, randomUUID());
    return readString(KEY_SERVER_PASSWORD_SALT);
}

// Removes the key instead of storing "", because serverPasswordSalt() tests for presence and would
// keep an empty string as the salt.
void InfoUtil::regenerateServerPasswordSalt()
{
    ScopedLock lock(_mutex);
    preferencesLocked().rootDictionary()->remove(KEY_SERVER_PASSWORD_SALT);
    saveLocked();
}

// --- One-shot overrides

String InfoUtil::getAndClearX264SettingsOverride(bool& present)
{
    ScopedLock lock(_mutex);
    // This call also creates the preferences when nothing has used them yet, which is why the next
    // line may use _preferences directly.
    preferencesLocked().reload();
    Foundation::AutoPtr<Preferences::DictionaryItem> root = _preferences->rootDictionary();
    present = root->items().get().count(KEY_X264_SETTINGS_OVERRIDE) != 0;
    const String value = root->getValue(KEY_X264_SETTINGS_OVERRIDE, Model::Value(String())).string();
    root->remove(KEY_X264_SETTINGS_OVERRIDE);
    return value;
}

bool InfoUtil::getAndClearDisableCellularStream(bool& present)
{
    ScopedLock lock(_mutex);
    Foundation::AutoPtr<Preferences::DictionaryItem> root = preferencesLocked().rootDictionary();
    present = root->items().get().count(KEY_DISABLE_CELLULAR_STREAM) != 0;
    // Presence and value are both taken before the removal, which would lose them. The value is
    // false for a stored false and for a missing key; present separates the two.
    const bool value = root->getValue(KEY_DISABLE_CELLULAR_STREAM, Model::Value(false)).boolean();
    root->remove(KEY_DISABLE_CELLULAR_STREAM);
    return value;
}

// --- Certificate

bool InfoUtil::getCredentialsLocation(String& certificatePath, String& privateKeyPath)
{
    // Held throughout, so two first callers do not both make a pair.
    ScopedLock lock(_mutex);
    certificatePath = readString(KEY_CERTIFICATE_PATH);
    privateKeyPath = readString(KEY_PRIVATE_KEY_PATH);
    // An unusable path is cleared and counts as none. One bad half is enough to make a new pair: a
    // certificate and its key belong together, so the surviving half cannot be used with a new
    // partner.
    if (!isUsableCredentialsFile(certificatePath))
        certificatePath.clear();
    if (!isUsableCredentialsFile(privateKeyPath))
        privateKeyPath.clear();
    if (!certificatePath.empty() && !privateKeyPath.empty())
        return true;
    if (!generateCertificate())
    {
        certificatePath.clear();
        privateKeyPath.clear();
        return false;
    }
    // Read again because generateCertificate() hands the paths over through the preferences. They
    // are there even when saving failed, since the tree in memory has them.
    certificatePath = readString(KEY_CERTIFICATE_PATH);
    privateKeyPath = readString(KEY_PRIVATE_KEY_PATH);
    return true;
}

// Stores nothing until one try has passed every check, so a failure leaves the earlier paths in
// the preferences as they were.
bool InfoUtil::generateCertificate()
{
    String folder;
    try
    {
        folder = PathManager::instance().getPath(PathManager::ApplicationSupportPath, CERTIFICATE_FOLDER, false);
        PrivateFile::createOwnFolder(folder);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Cannot create the certificate folder: %s", e.displayText().c_str());
        return false;
    }
    const String certificatePath = folder + CERTIFICATE_FILE;
    const String keyPath = folder + PRIVATE_KEY_FILE;
    const String password = getPrivateKeyPassword();

    bool generated = false;
    for (int retry = 0; retry < CERTIFICATE_ATTEMPTS && !generated; ++retry)
    {
        TAVR_INFO("Generating private key and certificate, retry %d", retry);
        if (!ServerCertificate::generate(certificatePath, keyPath, password))
        {
            TAVR_ERROR("generateCertificate() failed");
            continue;
        }
        // A missing file (-1) is tested apart from a short one so that the log tells them apart;
        // both lead to another try.
        const Poco::Int64 certificateSize = fileSize(certificatePath);
        if (certificateSize < 0)
        {
            TAVR_ERROR("Certificate file doesn't exist!");
            continue;
        }
        if (certificateSize < MINIMUM_CREDENTIALS_FILE_SIZE)
        {
            TAVR_ERROR("Certificate file has incorrect size (%d bytes)", static_cast<int>(certificateSize));
            continue;
        }
        const Poco::Int64 keySize = fileSize(keyPath);
        if (keySize < 0)
        {
            TAVR_ERROR("Private Key file doesn't exist!");
            continue;
        }
        if (keySize < MINIMUM_CREDENTIALS_FILE_SIZE)
        {
            TAVR_ERROR("Private Key file has incorrect size (%d bytes)", static_cast<int>(keySize));
            continue;
        }
        TAVR_INFO("Private key and certificate files have been successfully generated");
        generated = true;
    }
    if (!generated)
    {
        TAVR_ERROR("No usable private key and certificate after %d attempts", CERTIFICATE_ATTEMPTS);
        return false;
    }

    // Both paths are set before a single save. Two storeAndSave() calls would write the file once
    // with the new certificate path beside the old key path. When getCredentialsLocation() is the
    // caller, this locks a second time.
    ScopedLock lock(_mutex);
    Foundation::AutoPtr<Preferences::DictionaryItem> root = preferencesLocked().rootDictionary();
    root->setValue(KEY_CERTIFICATE_PATH, certificatePath);
    root->setValue(KEY_PRIVATE_KEY_PATH, keyPath);
    saveLocked();
    return true;
}

// generateCertificate() makes the key file with the password this gives at that moment. Changing
// the preference later does not rewrite an existing key file, which still needs the earlier
// password.
String InfoUtil::getPrivateKeyPassword()
{
    const String password = readString(KEY_PRIVATE_KEY_PASSWORD);
    return password.empty() ? String(DEFAULT_PRIVATE_KEY_PASSWORD) : password;
}

String InfoUtil::getCertificateHash()
{
    ScopedLock lock(_mutex);
    // Empty means not computed yet. The first call may make a whole key pair on the way with
    // _mutex held, so other users of the preferences wait for it.
    if (_certificateHash.empty())
    {
        String certificatePath;
        String keyPath;
        // The location comes first because it fills in certificatePath for hash(), which writes
        // straight into the cached member; a success needs no further step.
        if (!getCredentialsLocation(certificatePath, keyPath) || !ServerCertificate::hash(certificatePath, _certificateHash))
            _certificateHash = INVALID_HASH;
    }
    return _certificateHash;
}

// The parts are joined before hashing: a certificate hash abc gives the SHA-1 of "<[abc]>", a
// failed one that of "<[invalid]>".
String InfoUtil::getCertificateHash2()
{
    return sha1(String(VERIFICATION_PREFIX) + getCertificateHash() + VERIFICATION_SUFFIX);
}

// --- Tracker configuration

void InfoUtil::setRemoteAccess(RemoteAccess* remoteAccess)
{
    // The pointer is replaced before the wait, so calls that begin meanwhile go to the new object;
    // they are counted too. This must not be called from within a call into the remote-access
    // object: that call's own count would keep the wait from ending.
    std::unique_lock<std::mutex> lock(_remoteAccessMutex);
    _remoteAccess = remoteAccess;
    // A tracker job may still be inside the old one, which its owner frees next.
    _remoteAccessIdle.wait(lock, [this] { return _remoteAccessCalls == 0; });
}

// Pointer and count are handled under one lock. Between a separate read and count,
// setRemoteAccess() could find zero and return, and the owner could free the object about to be
// called.
InfoUtil::RemoteAccessUse::RemoteAccessUse(InfoUtil& info) : _info(info), _remote(nullptr)
{
    std::lock_guard<std::mutex> lock(_info._remoteAccessMutex);
    _remote = _info._remoteAccess;
    if (_remote)
        ++_info._remoteAccessCalls;
}

InfoUtil::RemoteAccessUse::~RemoteAccessUse()
{
    // Without an object nothing was counted. Taking one off anyway would push the count below
    // zero, and the wait for exactly zero could hang.
    if (!_remote)
        return;
    std::lock_guard<std::mutex> lock(_info._remoteAccessMutex);
    if (--_info._remoteAccessCalls == 0)
        _info._remoteAccessIdle.notify_all();
}

String InfoUtil::trackerConfigurationHost()
{
    return readString(KEY_TRACKER_CONFIGURATION_HOST);
}

String InfoUtil::addressEchoHost()
{
    return readString(KEY_ADDRESS_ECHO_HOST);
}

String InfoUtil::trackerStateIV()
{
    return readString(KEY_TRACKER_STATE_IV);
}

void InfoUtil::updateTrackerConfiguration()
{
    // Lives to the end of the method, so setRemoteAccess() waits for the download and the object
    // cannot be replaced and freed under it.
    RemoteAccessUse remote(*this);
    if (!remote)
        return;
    String configuration;
    String timestamp;
    String pollingTimestamp;
    int pollingInterval = 0;
    {
        ScopedLock lock(_mutex);
        configuration = readString(KEY_TRACKER_CONFIGURATION);
        timestamp = readString(KEY_TRACKER_TIMESTAMP);
        pollingTimestamp = readString(KEY_TRACKER_POLLING_TIMESTAMP);
        pollingInterval =
            preferencesLocked().rootDictionary()->getValue(KEY_TRACKER_POLLING_INTERVAL, Model::Value(0)).intValue();
    }
    // The download goes over the network: the preferences stay usable meanwhile.
    if (!configuration.empty())
        remote->setConfiguration(configuration, timestamp, pollingTimestamp, pollingInterval);
    if (!remote->downloadConfiguration())
        return;
    remote->getConfiguration(configuration, timestamp, pollingTimestamp, pollingInterval);

    // Reached after a successful download alone. The four values are set under one lock and saved
    // together, so a configuration keeps its own timestamps and interval.
    ScopedLock lock(_mutex);
    Foundation::AutoPtr<Preferences::DictionaryItem> root = preferencesLocked().rootDictionary();
    root->setValue(KEY_TRACKER_CONFIGURATION, configuration);
    root->setValue(KEY_TRACKER_TIMESTAMP, timestamp);
    root->setValue(KEY_TRACKER_POLLING_TIMESTAMP, pollingTimestamp);
    root->setValue(KEY_TRACKER_POLLING_INTERVAL, pollingInterval);
    saveLocked();
}

// Updates first, so a call may wait on the network. The update's hold on the object has ended by
// the next line and the object may have been detached since, so it is fetched and tested again.
bool InfoUtil::isTrackerServiceAllowed()
{
    updateTrackerConfiguration();
    RemoteAccessUse remote(*this);
    return remote && remote->isTrackerServiceAllowed();
}

Foundation::Pick<Foundation::Vector<String>> InfoUtil::trackerServerAddresses()
{
    updateTrackerConfiguration();
    RemoteAccessUse remote(*this);
    if (!remote)
        return Foundation::Vector<String>();
    return remote->getAddresses();
}

// --- Free functions

String randomUUID()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw Poco::SystemException("No random bytes for a UUID");
    // Keeps the lower four random bits and sets the upper four to 4: 0xAB becomes 0x0B, then 0x4B,
    // so the third group starts with "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // Fixes the top two bits to 10: 0xFF becomes 0x3F, then 0xBF. The fourth group therefore
    // starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    String text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i)
    {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

String getVersionString(const String& key, const String& fallback)
{
    // The second file is only the first one's default: an /etc/os-release that lacks the key
    // does not send us there.
    if (::access(OS_RELEASE, F_OK) == 0)
        return getVersionString(key, fallback, OS_RELEASE);
    return getVersionString(key, fallback, OS_RELEASE_FALLBACK);
}

String getVersionString(const String& key, const String& fallback, const String& osReleasePath)
{
    const String value = ShellAssignments::value(osReleasePath, key, String());
    // The lookup's own default is "", so an absent key and one with an empty value both end at the
    // fallback.
    return value.empty() ? fallback : value;
}

String systemComputerName(const String& machineInfoPath)
{
    const String pretty = ShellAssignments::value(machineInfoPath, "PRETTY_HOSTNAME", String());
    if (!pretty.empty())
        return pretty;
    // Zeroed, and gethostname() is offered 127 of the 128 bytes, because a name cut to fit need
    // not come with a closing zero.
    char name[128] = {0};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return String();
    return String(name);
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
