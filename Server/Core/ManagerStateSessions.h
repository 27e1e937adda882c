// The remote clients now following the published state: one entry per "/managerState"
// connection from another machine. Owned by ManagerState; the request handlers add and remove
// their sessions from their pool threads. Published local-only after every change.
#pragma once

#include "Server/Core/ManagerStateItem.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ManagerStateSessions : public Model::ManagerStateItem
{
public:
    struct Session
    {
        Foundation::String userName;
        Foundation::String deviceName;
        Foundation::String address;
    };

    ManagerStateSessions();
    ~ManagerStateSessions() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    void addSession(int sessionId, const Session& session);
    void removeSession(int sessionId);
    void sessionsChanged();

    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    static const Foundation::String _className;

private:
    Foundation::Map<int, Session> _sessions; // by session number
    mutable Poco::FastMutex _mutex;          // guards _sessions
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
