#include "Networking/TrackerService/TrackerRemoteAccess.h"

#include "Networking/TrackerService/TrackerConfigurationRetriever.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

using Foundation::String;

bool TrackerRemoteAccess::setConfiguration(const String& configuration, const String& timestamp,
                                           const String& pollingTimestamp, int& pollingIntervalHours)
{
    // A stored text that is no property list is dropped like one without servers.
    try
    {
        return TrackerConfigurationRetriever::instance().setConfiguration(configuration, timestamp, pollingTimestamp,
                                                                          pollingIntervalHours);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool TrackerRemoteAccess::downloadConfiguration()
{
    return TrackerConfigurationRetriever::instance().downloadConfiguration();
}

bool TrackerRemoteAccess::getConfiguration(String& configuration, String& timestamp, String& pollingTimestamp,
                                           int& pollingIntervalHours)
{
    return TrackerConfigurationRetriever::instance().getConfiguration(configuration, timestamp, pollingTimestamp,
                                                                      pollingIntervalHours);
}

Foundation::Pick<Foundation::Vector<String>> TrackerRemoteAccess::getAddresses()
{
    const Foundation::List<String> addresses = TrackerConfigurationRetriever::instance().getAddresses();
    Foundation::Vector<String> result;
    result.get().assign(addresses.get().begin(), addresses.get().end());
    return Foundation::Pick<Foundation::Vector<String>>(result);
}

bool TrackerRemoteAccess::isTrackerServiceAllowed()
{
    return TrackerConfigurationRetriever::instance().isTrackerServiceAllowed();
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
