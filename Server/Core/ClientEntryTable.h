// A published table of what clients were handed, by id: a path, who asked for it and from
// where, and whether the client has come for it yet. ItemMappings and LiveTranscodingSessions
// are such tables under their own names and JSON keys. Called from any thread; published
// local-only after every change.
#pragma once

#include "Server/Core/ManagerStateItem.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ClientEntryTable : public Model::ManagerStateItem
{
public:
    struct Entry
    {
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        Foundation::String address;
        bool active = false;
    };
    typedef Foundation::Map<Foundation::String, Entry> EntryMap;

    // Publishes only when the entry exists and its flag changed.
    void setActive(const Foundation::String& id, bool active);

    // An array under the list key of objects with the id under the id key and the entry's
    // members; null without entries.
    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

protected:
    ClientEntryTable(const char* listKey, const char* idKey);
    ~ClientEntryTable() override;

    // Inserts or replaces the entry, then publishes.
    void addEntry(const Foundation::String& id, const Entry& entry);
    // Erases the entry if present; publishes in any case.
    void removeEntry(const Foundation::String& id);
    // The entries whose flag is set.
    Foundation::Pick<EntryMap> activeEntries() const;
    void publish();

private:
    const char* const _listKey;
    const char* const _idKey;
    mutable Poco::FastMutex _mutex; // guards _entries
    EntryMap _entries;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
