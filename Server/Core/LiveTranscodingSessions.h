// The live transcoding sessions of the live-streaming service, by session id, with whether a
// receiver has fetched a segment of each yet. Owned by that service and called from its
// threads and the HTTP pool threads. Published local-only after every change.
#pragma once

#include "Server/Core/ClientEntryTable.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class LiveTranscodingSessions : public ClientEntryTable
{
public:
    typedef Entry Session;
    typedef EntryMap SessionMap;

    LiveTranscodingSessions();
    ~LiveTranscodingSessions() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    // Inserts or replaces the session, then publishes.
    void addSession(const Foundation::String& sessionId, const Session& session) { addEntry(sessionId, session); }
    // Erases the session if present; publishes in any case.
    void removeSession(const Foundation::String& sessionId) { removeEntry(sessionId); }
    // The sessions whose flag is set.
    Foundation::Pick<SessionMap> activeSessions() const { return activeEntries(); }
    void sessionsChanged() { publish(); }

    static const Foundation::String _className;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
