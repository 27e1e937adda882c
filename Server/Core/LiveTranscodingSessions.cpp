#include "Server/Core/LiveTranscodingSessions.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String LiveTranscodingSessions::_className("LiveTranscodingSessions");

LiveTranscodingSessions::LiveTranscodingSessions()
{
}

LiveTranscodingSessions::~LiveTranscodingSessions()
{
}

void LiveTranscodingSessions::addSession(const Foundation::String& sessionId, const Session& session)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _sessions[sessionId] = session;
    }
    sessionsChanged();
}

void LiveTranscodingSessions::setActive(const Foundation::String& sessionId, bool active)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        SessionMap::iterator it = _sessions.get().find(sessionId);
        if (it == _sessions.end() || it->second.active == active)
            return;
        it->second.active = active;
    }
    sessionsChanged();
}

void LiveTranscodingSessions::removeSession(const Foundation::String& sessionId)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _sessions.get().erase(sessionId);
    }
    sessionsChanged();
}

Foundation::Pick<LiveTranscodingSessions::SessionMap> LiveTranscodingSessions::activeSessions() const
{
    SessionMap active;
    Poco::FastMutex::ScopedLock lock(_mutex);
    for (const auto& entry : _sessions)
    {
        if (entry.second.active)
            active[entry.first] = entry.second;
    }
    return Foundation::Pick<SessionMap>(active);
}

void LiveTranscodingSessions::sessionsChanged()
{
    Model::ManagerState::instance().setValue(getClassName(), toJson(), true);
}

void LiveTranscodingSessions::serialize(Json::Value& json) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    Json::Value sessions;
    for (const auto& entry : _sessions)
    {
        Json::Value session(Json::objectValue);
        session["sessionId"] = entry.first.str();
        session["path"] = entry.second.path.str();
        session["userName"] = entry.second.userName.str();
        session["deviceName"] = entry.second.deviceName.str();
        session["address"] = entry.second.address.str();
        session["active"] = entry.second.active;
        sessions.append(session);
    }
    json["sessions"] = sessions;
}

void LiveTranscodingSessions::deserialize(const Json::Value& json)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _sessions.get().clear();
    for (const Json::Value& element : json["sessions"])
    {
        Session session;
        session.path = element["path"].asString();
        session.userName = element["userName"].asString();
        session.deviceName = element["deviceName"].asString();
        session.address = element["address"].asString();
        session.active = element["active"].asBool();
        _sessions[element["sessionId"].asString()] = session;
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
