// Shared pieces of the direct item stream and published state tests: the program's data
// folder, a server (plain or TLS with InfoUtil's certificate) carrying one endpoint factory,
// an item loader that maps "direct" item ids to files, and helpers for credentials and
// addresses. Used on the test's thread.
#pragma once

#include "HTTPTestSupport.h"

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/ItemLoader.h"

#include <string>

namespace PelloroTest {

// The item id the test loader maps to path.
Vantrell::Halvern::Model::ItemId directItemId(const std::string& path);

// Handles ids made by directItemId; refuses access to the user named "stranger".
class DirectFileLoader : public Vantrell::Halvern::ItemLoader
{
public:
    bool canHandle(const Vantrell::Halvern::Model::ItemId& itemId) const override;
    // Streams only: a load reports an error; watchers are deleted at once.
    void load(const Vantrell::Halvern::Model::ItemId& itemId, const LoadSettings& settings, LoadResult& result,
              ModificationWatcher* watcher) override;
    void deleteModificationWatcher(ModificationWatcher* watcher) override;
    void cancelLoad(const Vantrell::Halvern::Model::ItemId& itemId) override;
    Vantrell::Foundation::String itemPath(const Vantrell::Halvern::Model::ItemId& itemId) const override;
    bool checkAccess(const Vantrell::Halvern::Model::ItemId& itemId,
                     const Vantrell::Foundation::String& userName) const override;
};

// A running server with one factory; stopped when destroyed.
class DirectServer
{
public:
    // maxConnectionsPerClient: the server's limit when not negative, else its default.
    DirectServer(Vantrell::Halvern::Network::HTTPRequestHandlerFactory::Ptr factory, bool secure,
                 int maxConnectionsPerClient = -1);
    ~DirectServer();
    DirectServer(const DirectServer&) = delete;
    DirectServer& operator=(const DirectServer&) = delete;

    int port() const { return _port; }
    // "http[s]://<host>:<port><path>"
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

private:
    Vantrell::Foundation::AutoPtr<TestServer> _server;
    bool _secure;
    int _port = -1;
};

// Sets single-user credentials with password; returns what a client sends for it.
std::string setServerPassword(const std::string& password);

// An IPv4 address of this machine that is not a loopback one; empty when there is none.
std::string nonLoopbackAddress();

// The contents of a file.
std::string readFile(const std::string& path);

// Percent-encodes text for a URL query.
std::string queryEncode(const std::string& text);

} // namespace PelloroTest
