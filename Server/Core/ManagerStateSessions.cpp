/*
 * Keeps a table of sessions by number and converts it to and from JSON. Adding or removing an
 * entry changes the table under the mutex and then publishes the whole list through ManagerState.
 * The lock must be released before publishing, because toJson calls serialize, which takes the
 * same non-recursive mutex.
 */
#include "Server/Core/ManagerStateSessions.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String ManagerStateSessions::_className("ManagerStateSessions");

ManagerStateSessions::ManagerStateSessions()
{
}

ManagerStateSessions::~ManagerStateSessions()
{
}

void ManagerStateSessions::addSession(int sessionId, const Session& session)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _sessions[sessionId] = session;
    }
    sessionsChanged();
}

void ManagerStateSessions::removeSession(int sessionId)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _sessions.get().erase(sessionId);
    }
    sessionsChanged();
}

void ManagerStateSessions::sessionsChanged()
{
    Model::ManagerState::instance().setValue(getClassName(), toJson(), true);
}

void ManagerStateSessions::serialize(Json::Value& json) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Stays null until the first append, so without sessions the member is written as null;
    // deserialize reads that as an empty list.
    Json::Value sessions;
    for (const auto& entry : _sessions)
    {
        Json::Value session(Json::objectValue);
        session["sessionId"] = entry.first;
        session["userName"] = entry.second.userName.str();
        session["deviceName"] = entry.second.deviceName.str();
        session["address"] = entry.second.address.str();
        sessions.append(session);
    }
    json["sessions"] = sessions;
}

void ManagerStateSessions::deserialize(const Json::Value& json)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Replaces the table instead of merging into it, and does not publish. If a session number
    // occurs twice, the later element wins.
    _sessions.get().clear();
    for (const Json::Value& element : json["sessions"])
    {
        Session session;
        session.userName = element["userName"].asString();
        session.deviceName = element["deviceName"].asString();
        session.address = element["address"].asString();
        _sessions[element["sessionId"].asInt()] = session;
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
