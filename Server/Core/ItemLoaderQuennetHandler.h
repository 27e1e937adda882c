// Remote browsing of the item loaders over a Quennet server: LOAD_ITEMS streams an item and its
// children back in LOAD_ITEMS_RESULT messages while the loader produces them, CANCEL_ITEM_LOAD
// stops a load, and a watched result is answered by INVALIDATE_RESULT once it is stale. Loads
// run on the handler's own "Item Loader" pool; one lock guards the table of loads, the watchers
// and every load's pending result, and is released while a loader loads.
#pragma once

#include "Server/Core/ItemLoader.h"
#include "Server/Core/QuennetServer.h"
#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/Mutex.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>

#include <list>
#include <map>
#include <utility>

namespace Vantrell {
namespace Halvern {

namespace Network {
namespace QuennetSecurity {
class AuthenticationInfo;
}
} // namespace Network

namespace Model {
extern const Foundation::String& NAMESPACE_LOADER;                // "urn:quennet:com.vantrell.v2.item-loader"
extern const Foundation::String& TYPE_LOAD_ITEMS;                 // "LOAD_ITEMS"
extern const Foundation::String& TYPE_CANCEL_ITEM_LOAD;           // "CANCEL_ITEM_LOAD"
extern const Foundation::String& INVALIDATE_MODIFICATION_WATCHER; // "INVALIDATE_MODIFICATION_WATCHER"
} // namespace Model

class ItemLoader::QuennetHandler
{
public:
    // Serves the loaders on server from now on; the server owns what this creates.
    static void install(Quennet::Server& server);
};

class ItemLoaderQuennetHandler : public Quennet::Server::Delegate
{
public:
    explicit ItemLoaderQuennetHandler(Quennet::Server& server);
    ~ItemLoaderQuennetHandler() override;

    void onSessionConnected(const Foundation::String& sessionId) override;
    void onSessionDisconnected(const Foundation::String& sessionId, Quennet::Server::DisconnectReason reason) override;
    void onMessageReceived(const Foundation::String& sessionId, const Quennet::Message& message) override;

private:
    // A load is known by the Quennet session that asked and the request's message id.
    typedef std::pair<Foundation::String, Foundation::String> SessionKey;

    class LoadingSession;
    class ModificationWatcherImpl;

    // Runs session, which was listed under key (and may have been replaced since).
    void runSession(const SessionKey& key, LoadingSession* session);
    // The loaders' part of a run, with the handler lock held.
    void serve(LoadingSession& session, const SessionKey& key,
               const Network::QuennetSecurity::AuthenticationInfo& authentication, const Quennet::ClientInfo& client);
    // Moves the matching watchers out of the list and hands them to their loaders; called with
    // the handler lock held, which is let go meanwhile.
    template <class Match>
    void dropWatchers(Match match);

    Poco::ThreadPool _pool;
    Foundation::AsyncExecutor _executor;
    std::map<SessionKey, LoadingSession*> _sessions; // owned
    std::list<ModificationWatcherImpl*> _watchers;   // registered with their loaders
    Quennet::Server& _server;
    Poco::FastMutex _mutex; // guards the two tables and every loading session
};

} // namespace Halvern
} // namespace Vantrell
