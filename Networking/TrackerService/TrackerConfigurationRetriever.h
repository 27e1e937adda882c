// The tracker configuration the maker publishes as a property list: which tracker servers
// exist, how often to look for a new file, and which engine versions may use the tracker.
// Downloads the file when it has changed and answers from what it holds. One process-wide
// instance (instance()); every caller thread is serialised by its mutex, network requests
// included.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class TrackerConfigurationRetriever
{
    TAVR_DECLARE_LOGGING("core.trackerService.retriever")

public:
    // The text form of the dates handed to and taken from callers (UTC).
    static const char* const DATE_FORMAT;
    static const char* const CONFIGURATION_PATH;
    static const int DEFAULT_POLLING_INTERVAL = 24;

    static TrackerConfigurationRetriever& instance();

    // Makes sure the engine's network settings are in place.
    TrackerConfigurationRetriever();
    virtual ~TrackerConfigurationRetriever();

    // True when the configuration held is now known to be current (fetched and parsed, or
    // unchanged on the server); false when no check was due or on any failure. The first call
    // of a process asks the server even within the polling interval. Asks nothing when no
    // configuration host is set.
    bool downloadConfiguration();

    // Asks the server (HEAD) whether the file is newer than the one held; false on failure.
    bool isRemoteServerListModified(bool& modified);

    // Replaces every parsed field from the property-list text; true when it names tracker
    // servers. Raises Apple::PropertyListParseException for text that is no property list.
    virtual bool parseConfiguration(const Foundation::String& configuration);

    // Copies the state out for keeping; true when there is a configuration text.
    bool getConfiguration(Foundation::String& configuration, Foundation::String& lastModified,
                          Foundation::String& lastCheck, int& pollingIntervalHours);

    // Restores kept state and parses its text (an interval of 0 reads as the default); the
    // result of parseConfiguration.
    bool setConfiguration(const Foundation::String& configuration, const Foundation::String& lastModified,
                          const Foundation::String& lastCheck, int pollingIntervalHours);

    Foundation::List<Foundation::String> getAddresses();

    // This engine's version as the version lists see it.
    virtual double currentVersion();

    // Whether version lies in the range "V", "V-", "-W" or "V-W" (within 1e-7).
    static bool isVersionAccepted(double version, const Foundation::String& range);

    // The blacklist always wins; with no lists at all the tracker may be used.
    bool isTrackerServiceAllowed();

    bool isConfigurationValid();

private:
    TrackerConfigurationRetriever(const TrackerConfigurationRetriever&) = delete;
    TrackerConfigurationRetriever& operator=(const TrackerConfigurationRetriever&) = delete;

    bool downloadConfigurationFile(const Foundation::String& host);
    // Takes the response's Last-Modified; true when it is newer than the file held.
    bool takeLastModified(const Foundation::String& header);
    static Foundation::String formatDate(const Poco::Timestamp& timestamp);

    Poco::Timestamp _lastModified;
    Poco::Timestamp _lastCheck;
    Foundation::String _configuration;
    Foundation::List<Foundation::String> _serverAddresses;
    int _pollingInterval;
    Foundation::Set<Foundation::String> _whiteList;
    Foundation::Set<Foundation::String> _blackList;
    Poco::Mutex _mutex; // recursive; guards every field
    bool _forceCheck;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
