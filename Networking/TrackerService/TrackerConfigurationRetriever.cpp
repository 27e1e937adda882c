/*
 * Fetches a property list over HTTP when a check is due, parses it, and answers version and
 * address questions from the parsed fields. downloadConfiguration() decides: it weighs the polling
 * interval, has isRemoteServerListModified() compare dates by a HEAD request, and calls
 * downloadConfigurationFile() when the text is needed. Both requests pass their date through
 * takeLastModified(). Downloaded text and text restored by setConfiguration() meet in
 * parseConfiguration(), which alone fills the lists that isTrackerServiceAllowed() and
 * getAddresses() read. Locking methods call one another with _mutex held, so it has to stay
 * recursive.
 */
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Networking/TrackerService/ArrayStringParser.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/PropertyListParser.h"
#include "Server/Core/SimplePropertyListHandlers.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/NetException.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cmath>
#include <istream>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

using Foundation::String;

// Day without a leading zero, abbreviated month, whole seconds: the epoch reads "1 Jan 1970
// 00:00:00". Fractions of a second are lost, so a time kept and restored can come back slightly
// earlier.
const char* const TrackerConfigurationRetriever::DATE_FORMAT = "%e %b %Y %H:%M:%S";
const char* const TrackerConfigurationRetriever::CONFIGURATION_PATH = "/trackerService2.plist";

namespace {

typedef Poco::ScopedLock<Poco::Mutex> ScopedLock;

const Poco::Timestamp::TimeDiff ONE_SECOND = 1000000;
const Poco::Timestamp::TimeDiff ONE_HOUR = 3600 * ONE_SECOND;
const std::streamsize BLOCK_SIZE = 8192;
// Slack added at both ends of a range, so a tiny rounding difference does not exclude a version:
// with the range "4.5", 4.50000005 is accepted and 4.5001 is not.
const double VERSION_TOLERANCE = 1e-7;
// The ends used for open ranges: the smallest positive normal and the largest finite 32-bit float.
// Less the tolerance, the lower one falls just below zero, so "-W" also takes in version 0.
const double LOWEST_VERSION = 1.1754943508222875e-38;
const double HIGHEST_VERSION = 3.4028234663852886e+38;

Poco::URI configurationURI(const String& host)
{
    // The host may carry a port of its own.
    return Poco::URI(std::string("http://") + host.str() + TrackerConfigurationRetriever::CONFIGURATION_PATH);
}

// A bound of a version range; text that is no number reads as 0.
double versionNumber(const std::string& text)
{
    const double number = String(text).toFloat(0);
    return std::isnan(number) ? 0 : number;
}

// The date of a kept configuration; raises Poco::SyntaxException for text in another form,
// which Poco's lenient parser would otherwise read as some other date.
Poco::Timestamp parseDate(const String& text)
{
    int timeZone = 0;
    const Poco::DateTime date = Poco::DateTimeParser::parse(TrackerConfigurationRetriever::DATE_FORMAT, text, timeZone);
    // Formatting the result again and comparing it with the input finds any reinterpretation: "05
    // Jan 2001 00:00:00" comes back as "5 Jan 2001 00:00:00" and is refused, so kept dates must be
    // exactly what formatDate() writes.
    if (Poco::DateTimeFormatter::format(date, TrackerConfigurationRetriever::DATE_FORMAT) != text.str())
        throw Poco::SyntaxException("Not a date", text);
    return date.timestamp();
}

std::string responseLine(const Poco::Net::HTTPResponse& response)
{
    return std::to_string(static_cast<int>(response.getStatus())) + " " + response.getReason() + "\n";
}

} // namespace

TrackerConfigurationRetriever& TrackerConfigurationRetriever::instance()
{
    static TrackerConfigurationRetriever retriever;
    return retriever;
}

// Both times start at the epoch, so with the default interval nextCheck lies one day after it and
// a check is due until setConfiguration() or a download supplies later dates.
TrackerConfigurationRetriever::TrackerConfigurationRetriever()
    : _lastModified(0)
    , _lastCheck(0)
    , _pollingInterval(DEFAULT_POLLING_INTERVAL)
    , _forceCheck(true)
{
    Network::NetworkSettingsInitializer::instance().initialize(true);
}

TrackerConfigurationRetriever::~TrackerConfigurationRetriever() {}

String TrackerConfigurationRetriever::formatDate(const Poco::Timestamp& timestamp)
{
    return Poco::DateTimeFormatter::format(timestamp, DATE_FORMAT);
}

bool TrackerConfigurationRetriever::downloadConfiguration()
{
    const String host = Core::InfoUtil::instance().trackerConfigurationHost();
    ScopedLock lock(_mutex);
    const Poco::Timestamp nextCheck = _lastCheck + static_cast<Poco::Timestamp::TimeDiff>(_pollingInterval) * ONE_HOUR;
    const Poco::Timestamp now;
    // The interval holds a check back only while usable addresses are held; without them a call
    // goes on past this test at any time.
    if (now < nextCheck && isConfigurationValid())
    {
        if (!_forceCheck)
        {
            TAVR_DEBUG("Download of server list is not required, polling interval has not been reached.\n"
                       "Next polling time: %s, current time: %s",
                       formatDate(nextCheck).c_str(), formatDate(now).c_str());
            return false;
        }
        // The flag is used up here only, so it survives calls made outside the interval and still
        // buys one request within it.
        _forceCheck = false;
    }
    if (host.empty())
    {
        TAVR_DEBUG("No tracker configuration host is set");
        return false;
    }

    bool modified = false;
    // This takes _mutex again on the same thread. On success it has already stored a newer date in
    // _lastModified, so modified is the one sign left that the held text is out of date.
    if (!isRemoteServerListModified(modified))
    {
        TAVR_ERROR("isRemoteServerListModified() failed");
        return false;
    }
    // An unchanged date is enough only when addresses are held; otherwise the file is fetched
    // anyway, for example after a kept text that named no servers.
    if (isConfigurationValid() && !modified)
    {
        TAVR_INFO("Remote server list is not modified. We don't have to download it");
        _lastCheck.update();
        return true;
    }
    return downloadConfigurationFile(host);
}

bool TrackerConfigurationRetriever::downloadConfigurationFile(const String& host)
{
    try
    {
        const Poco::URI uri = configurationURI(host);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathEtc(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        TAVR_INFO("Received response: %s", responseLine(response).c_str());
        // The result is not needed: after the HEAD request the date is normally stored already. A
        // missing or unreadable header raises a Poco exception here, which ends the download
        // before the held text is replaced.
        takeLastModified(response.get("Last-Modified"));

        std::string text;
        char block[BLOCK_SIZE];
        // The last read usually fills less than a block and fails, yet gcount() still tells what
        // arrived: 10000 bytes can come as 8192 and then 1808.
        while (body.read(block, BLOCK_SIZE) || body.gcount() > 0)
            text.append(block, static_cast<size_t>(body.gcount()));
        TAVR_INFO("Downloaded configuration:\n%s", text.c_str());
        _configuration = text;
        if (!parseConfiguration(_configuration))
            return false;
        // Moved on only after a successful parse. A text without servers leaves the address list
        // empty, which lets the next downloadConfiguration() try again without waiting for the
        // interval.
        _lastCheck.update();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while downloading server list: %s", e.displayText().c_str());
        return false;
    }
}

bool TrackerConfigurationRetriever::takeLastModified(const String& header)
{
    int timeZone = 0;
    const Poco::Timestamp remote = Poco::DateTimeParser::parse(header, timeZone).timestamp();
    // A date has to be more than one second newer to count: a difference of exactly 1000000
    // microseconds is treated as the same file, 2000000 is taken. An older date on the server is
    // ignored too.
    if (remote - _lastModified <= ONE_SECOND)
        return false;
    TAVR_INFO("The date of remote configuration file (%s) is newer than the date of current configuration file (%s)",
              formatDate(remote).c_str(), formatDate(_lastModified).c_str());
    _lastModified = remote;
    return true;
}

bool TrackerConfigurationRetriever::isRemoteServerListModified(bool& modified)
{
    const String host = Core::InfoUtil::instance().trackerConfigurationHost();
    ScopedLock lock(_mutex);
    modified = false;
    try
    {
        if (host.empty())
            throw Poco::Net::HostNotFoundException("No tracker configuration host is set");
        const Poco::URI uri = configurationURI(host);
        std::unique_ptr<Poco::Net::HTTPClientSession> session(
            Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
        const std::string path = uri.getPathEtc().empty() ? std::string("/") : uri.getPathEtc();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_HEAD, path, Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        TAVR_INFO("Received response: %s", responseLine(response).c_str());
        modified = takeLastModified(response.get("Last-Modified"));
        return true;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while downloading server list: %s", e.displayText().c_str());
        return false;
    }
}

// Builds a tree of handlers shaped like the expected property list, lets the parser feed it, then
// copies the collected values into the fields. Takes no lock itself: downloadConfigurationFile()
// and setConfiguration() call it with _mutex held. False means no addresses; the version lists and
// the interval have been replaced all the same.
bool TrackerConfigurationRetriever::parseConfiguration(const String& configuration)
{
    _whiteList.get().clear();
    _blackList.get().clear();
    _serverAddresses.get().clear();

    Apple::SimpleIntegerParser::Ptr pollingInterval = new Apple::SimpleIntegerParser();
    // One leaf parser serves a whole array and gathers its strings; the pointers are kept here
    // because the values are read from them after the parse.
    ArrayStringParser::Ptr addresses = new ArrayStringParser();
    ArrayStringParser::Ptr whiteList = new ArrayStringParser();
    ArrayStringParser::Ptr blackList = new ArrayStringParser();

    Apple::SimpleArrayParser::Ptr addressArray = new Apple::SimpleArrayParser();
    addressArray->itemParser = addresses;
    Apple::SimpleArrayParser::Ptr whiteListArray = new Apple::SimpleArrayParser();
    whiteListArray->itemParser = whiteList;
    Apple::SimpleArrayParser::Ptr blackListArray = new Apple::SimpleArrayParser();
    blackListArray->itemParser = blackList;

    Apple::SimpleDictionaryParser::Ptr server = new Apple::SimpleDictionaryParser();
    server->parsers.get()["whiteList"] = whiteListArray;
    server->parsers.get()["blackList"] = blackListArray;

    Apple::SimpleDictionaryParser::Ptr root = new Apple::SimpleDictionaryParser();
    root->parsers.get()["pollingInterval"] = pollingInterval;
    root->parsers.get()["serverAddresses"] = addressArray;
    root->parsers.get()["server"] = server;

    Apple::PropertyListParser::parseText(configuration, root);

    _whiteList.get().insert(whiteList->values.get().begin(), whiteList->values.get().end());
    _blackList.get().insert(blackList->values.get().begin(), blackList->values.get().end());
    for (const String& version : _whiteList.get())
        TAVR_DEBUG("whitelisted version: %s", version.c_str());
    for (const String& version : _blackList.get())
        TAVR_DEBUG("blacklisted version: %s", version.c_str());

    if (pollingInterval->hasValue)
    {
        _pollingInterval = static_cast<int>(pollingInterval->value);
        TAVR_DEBUG("Polling interval: %d hours", _pollingInterval);
    }
    else
    {
        _pollingInterval = DEFAULT_POLLING_INTERVAL;
        TAVR_INFO("Polling interval parsing failed, we will used the default value: %d hours", _pollingInterval);
    }

    if (!addresses->hasValue)
    {
        TAVR_ERROR("Unable to locate server addresses in the plist.");
        return false;
    }
    for (const String& address : addresses->values.get())
    {
        _serverAddresses.get().push_back(address);
        TAVR_DEBUG("server address: %s", address.c_str());
    }
    return true;
}

bool TrackerConfigurationRetriever::getConfiguration(String& configuration, String& lastModified, String& lastCheck,
                                                     int& pollingIntervalHours)
{
    ScopedLock lock(_mutex);
    configuration = _configuration;
    lastModified = formatDate(_lastModified);
    lastCheck = formatDate(_lastCheck);
    pollingIntervalHours = _pollingInterval;
    return !_configuration.empty();
}

bool TrackerConfigurationRetriever::setConfiguration(const String& configuration, const String& lastModified,
                                                     const String& lastCheck, int pollingIntervalHours)
{
    ScopedLock lock(_mutex);
    _configuration = configuration;
    try
    {
        _lastModified = parseDate(lastModified);
        _lastCheck = parseDate(lastCheck);
        _pollingInterval = pollingIntervalHours != 0 ? pollingIntervalHours : DEFAULT_POLLING_INTERVAL;
    }
    catch (const Poco::Exception&)
    {
        // A date that does not read makes the next check find the file modified.
        _lastModified = 0;
    }
    return parseConfiguration(_configuration);
}

Foundation::List<String> TrackerConfigurationRetriever::getAddresses()
{
    // The returned list object is built before the lock is released, so a parse on another thread
    // cannot change the list halfway.
    ScopedLock lock(_mutex);
    return _serverAddresses;
}

double TrackerConfigurationRetriever::currentVersion()
{
    return Core::InfoUtil::serverVersionInternal();
}

// Splits at the first hyphen, whose place picks the form: none means one exact version, first an
// open lower end, last an open upper end, otherwise two bounds. "4.5-5" gives low 4.5 and high 5,
// so 4.75 is accepted and 5.5 refused.
bool TrackerConfigurationRetriever::isVersionAccepted(double version, const String& range)
{
    const std::string::size_type hyphen = range.str().find('-');
    double low = 0;
    double high = 0;
    if (hyphen == std::string::npos)
    {
        low = high = versionNumber(range);
    }
    else if (hyphen == 0)
    {
        low = LOWEST_VERSION;
        high = versionNumber(range.str().substr(1));
    }
    else if (hyphen == range.size() - 1)
    {
        low = versionNumber(range.str().substr(0, hyphen));
        high = HIGHEST_VERSION;
    }
    else
    {
        low = versionNumber(range.str().substr(0, hyphen));
        high = versionNumber(range.str().substr(hyphen + 1));
    }
    return version >= low - VERSION_TOLERANCE && version <= high + VERSION_TOLERANCE;
}

// With whitelist "4-" and blacklist "4.5", version 5 is allowed, 4.5 is refused by the blacklist
// and 3 by the whitelist. Before any configuration is parsed both lists are empty and the answer
// is true.
bool TrackerConfigurationRetriever::isTrackerServiceAllowed()
{
    ScopedLock lock(_mutex);
    const double version = currentVersion();
    bool blacklisted = false;
    for (const String& range : _blackList.get())
        blacklisted = blacklisted || isVersionAccepted(version, range);

    if (!_whiteList.get().empty())
    {
        bool whitelisted = false;
        for (const String& range : _whiteList.get())
        {
            if (isVersionAccepted(version, range))
            {
                whitelisted = true;
                break;
            }
        }
        if (!whitelisted)
        {
            TAVR_INFO("Our server version (%f) is not in the (non empty) whitelist. Tracker service will NOT be "
                      "activated!",
                      version);
            return false;
        }
        if (blacklisted)
        {
            TAVR_DEBUG("Our server version (%f) is in the blacklist. Tracker service will NOT be activated!", version);
            return false;
        }
        TAVR_DEBUG("Our server version (%f) is in the whitelist. Tracker service will be activated.", version);
        return true;
    }
    if (blacklisted)
    {
        TAVR_DEBUG("Our server version (%f) is in the blacklist. Tracker service will NOT be activated!", version);
        return false;
    }
    TAVR_DEBUG("Tracker service is activated.");
    return true;
}

bool TrackerConfigurationRetriever::isConfigurationValid()
{
    ScopedLock lock(_mutex);
    // Only the first address is looked at; a list whose first entry is blank counts as no
    // configuration. The emptiness test comes first because front() on an empty list is undefined.
    return !_serverAddresses.get().empty() && !_serverAddresses.get().front().empty();
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
