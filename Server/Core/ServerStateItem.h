// What a server tells the clients of the published state about itself: its state, port, PIN,
// access flags and interfaces. Owned by its server; no lock of its own, so the owner makes its
// calls from one thread or under its own lock. Published after every change; the PIN member
// is shown to loopback clients only.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/ManagerStateItem.h"
#include "Server/Core/ServerState.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class ServerStateItem : public Model::ManagerStateItem
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    // The member a remote client never receives.
    static const char* const PIN_MEMBER;

    ServerStateItem();
    ~ServerStateItem() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    void updateState(const ServerState& state, const int& localPort, const Foundation::String& pin,
                     const bool& portMapping, const bool& externalAccess);
    void updateLocalInterfaces(const Foundation::Vector<Foundation::String>& interfaces);
    void updateRemoteInterface(const Foundation::String& remoteInterface);

    void serialize(Json::Value& json) const override;
    // Without "State" nothing changes (logged).
    void deserialize(const Json::Value& json) override;

    static const Foundation::String _className;

private:
    void publish();

    ServerState _state;
    int _localPort;
    Foundation::Vector<Foundation::String> _localInterfaces;
    Foundation::String _remoteInterface;
    Foundation::String _pin;
    bool _portMapping;
    bool _externalAccess;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
