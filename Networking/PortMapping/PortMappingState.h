// The published record of router port mapping: status, the latest step's description, the
// external port and the external addresses. The port mapping controller creates it and shares
// it with the mapper it runs; the configuring thread and the stopping thread both write it.
// Every change is published under "PortMappingState" as one consistent copy.
#pragma once

#include "Networking/PortMapping/IPortMapperStatus.h"
#include "Server/Core/Logging.h"
#include "Server/Core/ManagerStateItem.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

class PortMappingState : public Model::ManagerStateItem
{
    TAVR_DECLARE_LOGGING("portmapper")

public:
    typedef Foundation::AutoPtr<PortMappingState> Ptr;

    PortMappingState();
    ~PortMappingState() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    void updateState(const IPortMapperStatus& status, Foundation::String description);
    void updateRemotePortAndInterfaces(const int& remotePort, Foundation::Vector<Foundation::String> interfaces);

    // The registered name of the status.
    Foundation::String statusAsText() const;

    IPortMapperStatus status() const;
    Foundation::String description() const;
    int remotePort() const;
    Foundation::Vector<Foundation::String> interfaces() const;

    void serialize(Json::Value& json) const override;
    // Without "Status" or "Description" nothing changes (logged); does not publish.
    void deserialize(const Json::Value& json) override;

    static const Foundation::String _className;

private:
    void publish();

    IPortMapperStatus _status;
    Foundation::String _description;
    int _remotePort;
    Foundation::Vector<Foundation::String> _interfaces;
    mutable Poco::Mutex _mutex; // guards the four fields above and orders the publications
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
