/*
 * Serves item loads over Quennet: a LOAD_ITEMS message becomes a session that a pool thread runs,
 * sending the result to the client in pieces. One handler mutex guards the session table, the
 * watcher list and the sessions' state; it is given up while a load runs, so cancellations,
 * disconnects and the loader's own deliveries can get in. Sessions are keyed by connection and
 * message id and are normally deleted by their own run. Watchers outlive that run and stay until
 * the client drops them, its connection ends or the handler is destroyed.
 */
#include "Server/Core/ItemLoaderQuennetHandler.h"

#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/QuennetClientInfo.h"
#include "Server/Core/QuennetSecurity.h"

namespace Vantrell {
namespace Halvern {

namespace Model {
const Foundation::String& NAMESPACE_LOADER = *new Foundation::String("urn:quennet:com.vantrell.v2.item-loader");
const Foundation::String& TYPE_LOAD_ITEMS = *new Foundation::String("LOAD_ITEMS");
const Foundation::String& TYPE_CANCEL_ITEM_LOAD = *new Foundation::String("CANCEL_ITEM_LOAD");
const Foundation::String& INVALIDATE_MODIFICATION_WATCHER = *new Foundation::String("INVALIDATE_MODIFICATION_WATCHER");
} // namespace Model

namespace {
// Children are sent in pieces at most this often while a load runs.
const Poco::Timestamp::TimeDiff PARTIAL_RESULT_INTERVAL = 200000;
// A load slower than this is asked to skip costly details.
const Poco::Timestamp::TimeDiff HURRY_UP_AFTER = 3000000;
} // namespace

// One LOAD_ITEMS being served. Its state is guarded by the handler lock.
class ItemLoaderQuennetHandler::LoadingSession : public ItemLoader::LoadResult
{
public:
    LoadingSession(ItemLoaderQuennetHandler& handler, const Foundation::String& sessionId,
                   const Quennet::Message& request)
        : sessionId(sessionId), request(request), handler(handler)
    {
    }
    virtual ~LoadingSession() {}

    bool active() const override
    {
        // Called by a loader while the handler lock is free; code that already holds it uses
        // isActive(), as the mutex must not be locked twice by one thread.
        Poco::FastMutex::ScopedLock lock(handler._mutex);
        return _active;
    }

    // Needs no lock, as startTime never changes. The clock starts when the request arrives, so the
    // 3,000,000 microseconds (3 s) include time spent in the queue: after 2 s of waiting the
    // loader has 1 s left before it is asked to hurry.
    bool hurryUp() const override { return startTime.elapsed() > HURRY_UP_AFTER; }

    void setResultItem(const Model::Item::Ptr& item) override
    {
        Poco::FastMutex::ScopedLock lock(handler._mutex);
        resultItem = item;
    }

    void setExpectedChildrenCount(int count) override
    {
        Poco::FastMutex::ScopedLock lock(handler._mutex);
        expectedChildrenCount = count;
    }

    void addChildItem(const Model::Item::Ptr& item) override
    {
        Poco::FastMutex::ScopedLock lock(handler._mutex);
        children.push_back(item);
        // Only an arriving child triggers a piece; there is no timer. With the last message at 0
        // ms, a child at 100 ms waits, and one at 250 ms (250,000 > 200,000 microseconds) sends
        // both. Children left over go out when the load returns.
        if (lastSendTime.elapsed() > PARTIAL_RESULT_INTERVAL)
            sendCurrentResultToClient(false);
    }

    void setProperty(const Foundation::String& key, const Model::Value& value) override
    {
        Poco::FastMutex::ScopedLock lock(handler._mutex);
        properties[key] = value;
    }

    // With the handler lock held.
    void cancel()
    {
        // The flag stops a loader that polls active(), while cancelLoad reaches one that is busy
        // inside the item. With an empty identifier, as in a top-level load or a session still
        // queued, no single loader can be named and the flag alone has to do.
        _active = false;
        if (itemId.isEmpty())
            return;
        ItemLoader::Ptr loader = ItemLoader::loaderForId(itemId);
        if (loader)
            loader->cancelLoad(itemId);
    }

    bool isActive() const { return _active; }

    // With the handler lock held: what has arrived since the last message, or the error.
    void sendCurrentResultToClient(bool final)
    {
        auto error = properties->find(ItemLoader::PROP_ERROR_MESSAGE);
        if (error != properties->end())
        {
            // The error takes the place of whatever was gathered. The identifier is emptied too,
            // so a later cancel() no longer looks for a loader.
            sendError(error->second.string());
            itemId = Model::ItemId();
            resultItem = Model::Item::Ptr();
            children.clear();
            properties->clear();
        }
        else
        {
            Model::JsonSerializer serializer;
            Model::JsonSerializer::BufferTable attachments;
            Json::Value payload(Json::objectValue);
            payload["type"] = "LOAD_ITEMS_RESULT";
            if (resultItem)
            {
                serializer.serializeItem(resultItem, payload["item"], &attachments);
                resultItem = Model::Item::Ptr();
            }
            // Kept after sending, unlike the item, children and properties, so later result pieces
            // repeat it. Below zero means no loader has given a count; a count of 0 is sent.
            if (expectedChildrenCount >= 0)
                payload["expectedChildrenCount"] = expectedChildrenCount;
            for (const Model::Item::Ptr& child : children)
            {
                Json::Value json;
                serializer.serializeItem(child, json, &attachments);
                payload["children"].append(json);
            }
            children.clear();
            payload["final"] = final;
            if (!properties->empty())
            {
                serializer.serializeValueMap(properties, payload["properties"], nullptr);
                properties->clear();
            }
            Quennet::Message message(Model::NAMESPACE_LOADER, payload);
            message.replyId = request.messageId;
            message.attachments = attachments;
            handler._server.sendMessage(sessionId, message);
        }
        lastSendTime.update();
    }

    void sendError(const Foundation::String& text)
    {
        Json::Value payload(Json::objectValue);
        payload["type"] = "ERROR";
        payload["message"] = text.str();
        Quennet::Message message(Model::NAMESPACE_LOADER, payload);
        message.replyId = request.messageId;
        handler._server.sendMessage(sessionId, message);
    }

    Model::ItemId itemId;
    Model::Item::Ptr resultItem;
    std::list<Model::Item::Ptr> children;
    Model::PropertyContainer::PropertyMap properties;
    const Foundation::String sessionId;
    const Quennet::Message request;
    int expectedChildrenCount = -1;
    ItemLoaderQuennetHandler& handler;
    Poco::Timestamp lastSendTime;
    const Poco::Timestamp startTime;

private:
    // Goes from true to false once, in cancel(), and never back.
    bool _active = true;
};

// A watch on one loader's result for one request; fires once.
class ItemLoaderQuennetHandler::ModificationWatcherImpl : public ItemLoader::ModificationWatcher
{
public:
    ModificationWatcherImpl(ItemLoaderQuennetHandler& handler, const ItemLoader::Ptr& loader,
                            const Foundation::String& sessionId, const Foundation::String& reference)
        : handler(handler), loader(loader), sessionId(sessionId), reference(reference)
    {
    }

    void invalidateResult() override
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        if (!_valid)
            return;
        // Cleared before sending, so a second change sends nothing. Firing leaves the watcher in
        // the handler's list; it is taken off only by dropWatchers.
        _valid = false;
        Json::Value payload(Json::objectValue);
        payload["type"] = "INVALIDATE_RESULT";
        Quennet::Message message(Model::NAMESPACE_LOADER, payload);
        message.replyId = reference;
        handler._server.sendMessage(sessionId, message);
    }

    void invalidate()
    {
        // Waits for a firing in progress; once this returns, no further message can come from the
        // watcher.
        Poco::FastMutex::ScopedLock lock(_mutex);
        _valid = false;
    }

    ItemLoaderQuennetHandler& handler;
    const ItemLoader::Ptr loader;
    const Foundation::String sessionId;
    const Foundation::String reference;

private:
    Poco::FastMutex _mutex; // orders _valid against a concurrent firing
    bool _valid = true;
};

void ItemLoader::QuennetHandler::install(Quennet::Server& server)
{
    server.addAsyncDelegate(new ItemLoaderQuennetHandler(server));
}

ItemLoaderQuennetHandler::ItemLoaderQuennetHandler(Quennet::Server& server)
    : _pool("Item Loader", 2, 32, 60), _executor(_pool), _server(server)
{
}

ItemLoaderQuennetHandler::~ItemLoaderQuennetHandler()
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        // Cancelling first lets running loads end early, so the join below need not wait for full
        // loads. The lock must be released before joining, since each run needs it to finish.
        for (auto& entry : _sessions)
            entry.second->cancel();
    }
    _executor.clearQueue();
    _pool.joinAll();
    // The loaders keep the watchers, which point here: take them back.
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        dropWatchers([](const ModificationWatcherImpl&) { return true; });
    }
    // Runs that were queued and never started leave their sessions behind.
    for (auto& entry : _sessions)
        delete entry.second;
    _sessions.clear();
}

void ItemLoaderQuennetHandler::onSessionConnected(const Foundation::String&)
{
}

void ItemLoaderQuennetHandler::onSessionDisconnected(const Foundation::String& sessionId,
                                                     Quennet::Server::DisconnectReason)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // Cancelled sessions stay in the table; their own runs remove and delete them.
    for (auto& entry : _sessions)
        if (entry.first.first == sessionId)
            entry.second->cancel();
    dropWatchers([&](const ModificationWatcherImpl& watcher) { return watcher.sessionId == sessionId; });
}

void ItemLoaderQuennetHandler::onMessageReceived(const Foundation::String& sessionId, const Quennet::Message& message)
{
    if (message.messageNamespace != Model::NAMESPACE_LOADER)
        return;
    const Json::Value payload = message.jsonPayload();
    if (!payload.isObject())
        return;
    const Foundation::String type = payload.get("type", "").isString() ? payload["type"].asString() : std::string();

    Poco::FastMutex::ScopedLock lock(_mutex);
    if (type == Model::TYPE_LOAD_ITEMS)
    {
        const SessionKey key(sessionId, message.messageId);
        auto found = _sessions.find(key);
        if (found != _sessions.end())
        {
            // A repeated id replaces the earlier load, which is cancelled and ends by itself.
            found->second->cancel();
            // Only the table entry goes; the replaced session is deleted by its own run, which
            // still holds the pointer.
            _sessions.erase(found);
        }
        LoadingSession* session = new LoadingSession(*this, sessionId, message);
        _sessions[key] = session;
        // Key and pointer are captured by value, as both locals are gone when the run gets going.
        // The run first takes the lock held here, so it finds the table complete.
        _executor.run([this, key, session] { runSession(key, session); });
    }
    else if (type == Model::TYPE_CANCEL_ITEM_LOAD)
    {
        // Only the session that asked for a load may cancel it.
        const Foundation::String reference = payload.get("reference", "").isString() ? payload["reference"].asString() : std::string();
        auto found = _sessions.find(SessionKey(sessionId, reference));
        if (found != _sessions.end())
            found->second->cancel();
    }
    else if (type == Model::INVALIDATE_MODIFICATION_WATCHER)
    {
        const Foundation::String reference = payload.get("reference", "").isString() ? payload["reference"].asString() : std::string();
        // One request can have several watchers: a top-level load with watchResult over three
        // loaders makes three, all with the same reference, and this drops them together.
        dropWatchers([&](const ModificationWatcherImpl& watcher) {
            return watcher.sessionId == sessionId && watcher.reference == reference;
        });
    }
}

template <class Match>
void ItemLoaderQuennetHandler::dropWatchers(Match match)
{
    // Matches leave the shared list while the lock is held, so two threads cannot drop the same
    // watcher. The lock is free during the loader calls and taken again on return, so callers must
    // not rely on table or list positions found before.
    std::list<ModificationWatcherImpl*> dropped;
    for (auto it = _watchers.begin(); it != _watchers.end();)
    {
        if (match(**it))
        {
            dropped.push_back(*it);
            it = _watchers.erase(it);
        }
        else
            ++it;
    }
    if (dropped.empty())
        return;
    // A loader may hold its own lock while it fires a watcher, which takes this one.
    Poco::ScopedUnlock<Poco::FastMutex> unlock(_mutex);
    for (ModificationWatcherImpl* watcher : dropped)
    {
        watcher->invalidate();
        // A reference of its own: the watcher's loader member goes with the watcher, and the
        // loader must survive the call that deletes it.
        ItemLoader::Ptr loader = watcher->loader;
        loader->deleteModificationWatcher(watcher);
    }
}

void ItemLoaderQuennetHandler::runSession(const SessionKey& key, LoadingSession* session)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    auto found = _sessions.find(key);
    if (found == _sessions.end() || found->second != session)
    {
        // A repeated id replaced it (and cancelled it) before it started; only this run
        // still knows it.
        delete session;
        return;
    }
    // The session stays in the table while it runs unless a repeated id took its place.
    auto finish = [&] {
        auto current = _sessions.find(key);
        if (current != _sessions.end() && current->second == session)
            _sessions.erase(current);
        delete session;
    };
    // Cancelled while queued: nothing has been loaded, and the client gets no message.
    if (!session->isActive())
    {
        finish();
        return;
    }

    Foundation::AutoPtr<Network::QuennetSecurity::AuthenticationInfo> authentication =
        _server.getSessionMetaData<Network::QuennetSecurity::AuthenticationInfo>(key.first);
    Foundation::AutoPtr<Quennet::ClientInfo> client = _server.getSessionMetaData<Quennet::ClientInfo>(key.first);
    if (!authentication || authentication->userId.empty() || !client)
    {
        session->sendError("Not authenticated");
        finish();
        return;
    }

    try
    {
        serve(*session, key, *authentication, *client);
    }
    catch (...)
    {
        // Unwinding has taken the lock back if a loader threw, so the table can be changed here.
        finish();
        throw;
    }
    finish();
}

void ItemLoaderQuennetHandler::serve(LoadingSession& sessionRef, const SessionKey& key,
                                     const Network::QuennetSecurity::AuthenticationInfo& authentication,
                                     const Quennet::ClientInfo& client)
{
    LoadingSession* session = &sessionRef;
    const Json::Value payload = session->request.jsonPayload();
    // A missing or null itemId leaves the identifier empty, which asks all loaders for their top
    // level.
    if (payload.isMember("itemId") && !payload["itemId"].isNull())
        session->itemId = Model::ItemId::deserialize(payload["itemId"].isString() ? payload["itemId"].asString() : std::string());
    const bool watchResult = payload.get("watchResult", false).isBool() && payload["watchResult"].asBool();

    ItemLoader::LoadSettings settings;
    Model::JsonDeserializer().deserializeValueMap(payload["properties"], nullptr).apply(settings.properties);
    settings.userId = authentication.userId;
    settings.clientVersion = client.version;
    settings.accessGranted = false;

    session->lastSendTime.update();
    session->resultItem = Model::Item::Ptr();
    session->children.clear();
    session->properties->clear();

    bool sentFinal = false;
    const Foundation::List<ItemLoader::Ptr> loaders = ItemLoader::loaders();
    size_t index = 0;
    for (ItemLoader::Ptr loader : loaders)
    {
        ++index;
        const bool specific = !session->itemId.isEmpty();
        if (specific && !loader->canHandle(session->itemId))
            continue;
        ModificationWatcherImpl* watcher = nullptr;
        if (watchResult)
        {
            watcher = new ModificationWatcherImpl(*this, loader, key.first, key.second);
            _watchers.push_back(watcher);
        }
        // A copy, because an error sent during the load empties session->itemId while the loader
        // still uses its reference.
        const Model::ItemId itemId = session->itemId;
        {
            // The loader delivers through session methods that take this lock, so holding it here
            // would deadlock.
            Poco::ScopedUnlock<Poco::FastMutex> unlock(_mutex);
            loader->load(itemId, settings, *session, watcher);
        }
        if (!session->isActive())
            break;
        // Counts positions in the whole list, skipped loaders included. With three loaders, a
        // top-level load sends pieces marked false, false and true; an item served by the second
        // gets false here and a closing piece marked true below.
        const bool last = index == loaders->size();
        session->sendCurrentResultToClient(last);
        sentFinal = last;
        // A specific item is loaded by the first loader that accepts it; after an error for
        // it the run ends too.
        if (specific)
            break;
    }
    // Also reached after a cancellation, with what was gathered until then, and when no loader
    // accepts the item.
    if (!sentFinal)
        session->sendCurrentResultToClient(true);
}

} // namespace Halvern
} // namespace Vantrell
