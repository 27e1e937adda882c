// The published state: a process-wide, versioned table of named JSON values in which the
// engine's services describe their condition. Any thread may write a value; the readers are
// the "/managerState" clients, each waiting on its pool thread for the next change. Values
// (or single members of them) may be local-only: loopback clients see them, remote ones never.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/ManagerStateSessions.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ManagerState
{
public:
    struct ValueEntry
    {
        Json::Value value;
        int changeCount = 0;
        bool localOnly = false;
        Foundation::Set<Foundation::String> localOnlyMembers; // withheld from remote clients

        // Stores and counts a change unless value and flags are those already stored.
        void setValue(const Json::Value& newValue, bool newLocalOnly,
                      const Foundation::Set<Foundation::String>& newLocalOnlyMembers);
    };

    // What one reader has seen so far, and what it may see.
    struct Reader
    {
        bool local = false;                            // a loopback client
        bool receivesConversionState = false;          // remote clients of old versions
        Foundation::Map<Foundation::String, int> sent; // key -> change count last sent
    };

    // Claims "/managerState" for ManagerStateRequestHandler.
    class RequestHandlerFactory : public Network::HTTPRequestHandlerFactory
    {
    public:
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
    };

    // The key only old remote clients receive.
    static const char* const CONVERSION_STATE_KEY;
    // The member every non-empty update carries with the table's version.
    static const char* const VERSION_MEMBER;

    static ManagerState& instance();
    static void releaseInstance();

    // Stores value under key; returns the new version, which every call raises.
    Poco::Int64 setValue(const Foundation::String& key, const Json::Value& value, bool localOnly);
    // As above; the members named in localOnlyMembers of an object value are withheld from
    // remote clients while the rest of the value reaches them.
    Poco::Int64 setValue(const Foundation::String& key, const Json::Value& value, bool localOnly,
                         const Foundation::Set<Foundation::String>& localOnlyMembers);

    Poco::Int64 version() const;
    // The stored value; null for a key never set.
    Json::Value value(const Foundation::String& key) const;

    // The remote clients now connected.
    Network::ManagerStateSessions& sessions() { return _sessions; }

    // Every entry the reader may see and has not seen at its current change count, with
    // VERSION_MEMBER; when there is none, waits up to waitMs for a change and returns null.
    Json::Value nextUpdate(Reader& reader, long waitMs);

private:
    friend class Foundation::SingletonHolder<ManagerState>;

    ManagerState();
    ~ManagerState();
    ManagerState(const ManagerState&) = delete;
    ManagerState& operator=(const ManagerState&) = delete;

    Foundation::Map<Foundation::String, ValueEntry> _values;
    Poco::Int64 _version;
    Network::ManagerStateSessions _sessions;
    mutable Poco::Mutex _lock; // guards _values and _version
    Poco::Condition _changed;  // broadcast after every setValue
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
