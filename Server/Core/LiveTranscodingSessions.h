// The live transcoding sessions of the live-streaming service, by session id, with whether a
// receiver has fetched a segment of each yet. Owned by that service and called from its
// threads and the HTTP pool threads. Published local-only after every change.
#pragma once

#include "Server/Core/ManagerStateItem.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class LiveTranscodingSessions : public Model::ManagerStateItem
{
public:
    struct Session
    {
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        Foundation::String address;
        bool active = false;
    };
    typedef Foundation::Map<Foundation::String, Session> SessionMap;

    LiveTranscodingSessions();
    ~LiveTranscodingSessions() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    // Inserts or replaces the session, then publishes.
    void addSession(const Foundation::String& sessionId, const Session& session);
    // Publishes only when the session exists and its flag changed.
    void setActive(const Foundation::String& sessionId, bool active);
    // Erases the session if present; publishes in any case.
    void removeSession(const Foundation::String& sessionId);
    // The sessions whose flag is set.
    Foundation::Pick<SessionMap> activeSessions() const;
    void sessionsChanged();

    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    static const Foundation::String _className;

private:
    mutable Poco::FastMutex _mutex; // guards _sessions
    SessionMap _sessions;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
