// The process-wide registry of block-cache sessions: hands out session ids and finds the open
// file a new session can share. A singleton, released at process exit; any thread may call it.
#pragma once

#include "CacheSession.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace FileReadCache {

class CacheManager
{
public:
    static CacheManager& instance();

    // Opens a session on path, sharing the file of an open session with the same path, flags
    // and mode. Returns the new session id (1 or more), or the negative result of the open
    // call with its errno; a failed open uses up no id.
    int openSession(const Foundation::String& path, int flags, int mode);

    // The session with that id; empty when there is none.
    Foundation::AutoPtr<CacheSession> getSession(int id);

    // Forgets the session; it is destroyed when the last operation on it lets go.
    void removeSession(int id);

    CacheManager();
    ~CacheManager();

private:
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    Poco::FastMutex _mutex; // guards _sessions and _lastSessionId
    Foundation::Map<int, Foundation::AutoPtr<CacheSession>> _sessions;
    int _lastSessionId;
};

} // namespace FileReadCache
} // namespace Vantrell
