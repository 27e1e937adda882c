// The tracker configuration as InfoUtil reaches it: forwards to the process-wide
// TrackerConfigurationRetriever. The remote-access server derives from it, answers
// serverStateChanged() and installs itself with InfoUtil::setRemoteAccess.
#pragma once

#include "Server/Core/InfoUtil.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class TrackerRemoteAccess : public Core::InfoUtil::RemoteAccess
{
public:
    bool setConfiguration(const Foundation::String& configuration, const Foundation::String& timestamp,
                          const Foundation::String& pollingTimestamp, int& pollingIntervalHours) override;
    bool downloadConfiguration() override;
    bool getConfiguration(Foundation::String& configuration, Foundation::String& timestamp,
                          Foundation::String& pollingTimestamp, int& pollingIntervalHours) override;
    Foundation::Pick<Foundation::Vector<Foundation::String>> getAddresses() override;
    bool isTrackerServiceAllowed() override;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
