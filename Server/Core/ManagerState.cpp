/*
 * Keeps the published values and hands each reader just what changed since its last call. A write
 * raises the table's version, bumps the entry's change count if something really differs, and
 * wakes the waiting readers; nextUpdate() compares those counts with the reader's own record and
 * strips what a remote client may not see. One mutex covers the table and the wait.
 */
#include "Server/Core/ManagerState.h"

#include "Server/Core/ManagerStateRequestHandler.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

Foundation::SingletonHolder<ManagerState> holder;

} // namespace

const char* const ManagerState::CONVERSION_STATE_KEY = "ConversionState";
const char* const ManagerState::VERSION_MEMBER = "ManagerStateVersion";

void ManagerState::ValueEntry::setValue(const Json::Value& newValue, bool newLocalOnly,
                                        const Foundation::Set<Foundation::String>& newLocalOnlyMembers)
{
    // The flags count as well, so changing only what is withheld still resends the entry.
    if (value == newValue && localOnly == newLocalOnly && localOnlyMembers == newLocalOnlyMembers)
        return;
    value = newValue;
    localOnly = newLocalOnly;
    localOnlyMembers = newLocalOnlyMembers;
    ++changeCount;
}

Poco::Net::HTTPRequestHandler*
ManagerState::RequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // A prefix test over 13 characters, so a query string after the path matches too.
    if (request.getURI().compare(0, 13, "/managerState") == 0)
        return new ManagerStateRequestHandler;
    return nullptr;
}

ManagerState& ManagerState::instance()
{
    return *holder.get();
}

void ManagerState::releaseInstance()
{
    holder.freeInstance();
}

ManagerState::ManagerState()
    : _version(0)
{
}

ManagerState::~ManagerState()
{
}

Poco::Int64 ManagerState::setValue(const Foundation::String& key, const Json::Value& value, bool localOnly)
{
    // The empty set replaces any member list stored earlier, so unless localOnly is set, members
    // withheld until now become visible to remote clients.
    return setValue(key, value, localOnly, Foundation::Set<Foundation::String>());
}

Poco::Int64 ManagerState::setValue(const Foundation::String& key, const Json::Value& value, bool localOnly,
                                   const Foundation::Set<Foundation::String>& localOnlyMembers)
{
    Poco::Mutex::ScopedLock lock(_lock);
    ++_version;
    _values[key].setValue(value, localOnly, localOnlyMembers);
    _changed.broadcast();
    return _version;
}

Poco::Int64 ManagerState::version() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return _version;
}

Json::Value ManagerState::value(const Foundation::String& key) const
{
    Poco::Mutex::ScopedLock lock(_lock);
    const auto it = _values->find(key);
    return it == _values.end() ? Json::Value() : it->second.value;
}

Json::Value ManagerState::nextUpdate(Reader& reader, long waitMs)
{
    Json::Value update(Json::objectValue);
    Poco::Mutex::ScopedLock lock(_lock);
    for (const auto& entry : _values)
    {
        const ValueEntry& value = entry.second;
        if (!reader.local && value.localOnly)
            continue;
        if (entry.first == CONVERSION_STATE_KEY && !reader.receivesConversionState)
            continue;
        const auto sent = reader.sent->find(entry.first);
        // A count of 3 against 2 last sent goes out; storing an equal value leaves it at 3, so
        // nothing is resent.
        if (sent != reader.sent.end() && sent->second >= value.changeCount)
            continue;
        // target refers to the copy in update, so removing members leaves the table intact.
        Json::Value& target = update[entry.first.str()] = value.value;
        if (!reader.local && target.isObject())
        {
            for (const Foundation::String& member : value.localOnlyMembers)
                target.removeMember(member.str());
        }
        reader.sent[entry.first] = value.changeCount;
    }
    if (update.empty())
    {
        // tryWait() gives up _lock while it waits, so writers can get in. Null comes back even
        // after a wake-up; the caller must call again to fetch the change.
        _changed.tryWait(_lock, waitMs);
        return Json::Value();
    }
    // Added after the empty() test, which could otherwise never succeed.
    update[VERSION_MEMBER] = static_cast<Json::Int64>(_version);
    return update;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
