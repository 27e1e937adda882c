/*
 * Keeps entries by id in a map behind one mutex and pushes the whole table to the manager state
 * after a change. addEntry(), setActive() and removeEntry() edit the map in a locked block, leave
 * it, then call publish(), which stores toJson() under the class name. serialize() and
 * deserialize() carry the map to and from a JSON array.
 */
#include "Server/Core/ClientEntryTable.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

// Only the pointers are kept, so both key strings must outlive the table, as string literals do.
ClientEntryTable::ClientEntryTable(const char* listKey, const char* idKey)
    : _listKey(listKey)
    , _idKey(idKey)
{
}

ClientEntryTable::~ClientEntryTable()
{
}

void ClientEntryTable::addEntry(const Foundation::String& id, const Entry& entry)
{
    {
        // The lock must end before publish(): serialize() locks _mutex itself, and a FastMutex is
        // not recursive.
        Poco::FastMutex::ScopedLock lock(_mutex);
        _entries[id] = entry;
    }
    publish();
}

void ClientEntryTable::setActive(const Foundation::String& id, bool active)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        EntryMap::iterator it = _entries.get().find(id);
        if (it == _entries.end() || it->second.active == active)
            return;
        it->second.active = active;
    }
    publish();
}

void ClientEntryTable::removeEntry(const Foundation::String& id)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _entries.get().erase(id);
    }
    publish();
}

Foundation::Pick<ClientEntryTable::EntryMap> ClientEntryTable::activeEntries() const
{
    EntryMap active;
    Poco::FastMutex::ScopedLock lock(_mutex);
    for (const auto& entry : _entries)
    {
        if (entry.second.active)
            active[entry.first] = entry.second;
    }
    return Foundation::Pick<EntryMap>(active);
}

void ClientEntryTable::publish()
{
    Model::ManagerState::instance().setValue(getClassName(), toJson(), true);
}

void ClientEntryTable::serialize(Json::Value& json) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Stays null until the first append() turns it into an array.
    Json::Value entries;
    for (const auto& entry : _entries)
    {
        Json::Value element(Json::objectValue);
        element[_idKey] = entry.first.str();
        element["path"] = entry.second.path.str();
        element["userName"] = entry.second.userName.str();
        element["deviceName"] = entry.second.deviceName.str();
        element["address"] = entry.second.address.str();
        element["active"] = entry.second.active;
        entries.append(element);
    }
    json[_listKey] = entries;
}

// Replaces the table rather than merging. A missing or null list leaves it empty, and of two
// elements with the same id the later one wins. Nothing is published from here.
void ClientEntryTable::deserialize(const Json::Value& json)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _entries.get().clear();
    for (const Json::Value& element : json[_listKey])
    {
        Entry entry;
        entry.path = element["path"].asString();
        entry.userName = element["userName"].asString();
        entry.deviceName = element["deviceName"].asString();
        entry.address = element["address"].asString();
        entry.active = element["active"].asBool();
        _entries[element[_idKey].asString()] = entry;
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
