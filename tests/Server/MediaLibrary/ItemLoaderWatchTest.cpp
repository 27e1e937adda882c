// Watched folder loads over Quennet with the file-system loader: the Python reference client
// asks, a new video invalidates, the end of a session takes its watchers back.
#include "../Core/HTTPTestSupport.h"
#include "../Core/QuennetTestSupport.h"

#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoaderQuennetHandler.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/QuennetHTTPServer.h"
#include "Server/Core/QuennetHTTPServerImpl.h"
#include "Server/Core/ShareManager.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/MediaLibrary/ModificationWatching.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Quennet::HTTPServer;
using Vantrell::Halvern::Quennet::HTTPServerImpl;
using Vantrell::Halvern::Quennet::ServerInfo;
using namespace PelloroTest;

namespace {

const char* const PATH = "/quennet";

class ItemLoaderWatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static TempDir data;
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, data.path() + "/");
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
            // Already running.
        }
    }

    void SetUp() override
    {
        prepareHTTPServerTests();
        if (!haveQuennetClient())
            GTEST_SKIP() << "python3-websockets is needed";
        folder = dir.file("share");
        ::mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/a.mkv") << "bytes";
        loader = new FileSystemLoader;
        ItemLoader::registerLoader(loader);
        ShareManager::instance().addShare(new FolderShare("Q1", "Watched", folder, true));

        server.reset(static_cast<HTTPServerImpl*>(HTTPServer::createWithServerInfo(ServerInfo(), PATH)));
        server->setSessionTimeLimits(120000, 240000, 1000);
        sessions.reset(new AuthenticatingDelegate(*server));
        server->addDelegate(sessions.get());
        ItemLoader::QuennetHandler::install(*server);
        http = new LoopbackHTTPServer();
        http->setMaxConnectionsPerClient(0);
        http->registerFactory(server->createRequestHandlerFactory());
        port = http->startAndWait();
    }

    void TearDown() override
    {
        if (http)
            http->stopServer();
        server.reset();
        http = AutoPtr<LoopbackHTTPServer>();
        ShareManager::instance().removeShare("Q1");
        if (loader)
            ItemLoader::unregisterLoader(loader);
    }

    // A client that loads the share with a watch, then reads until told otherwise.
    std::unique_ptr<QuennetClient> watchingClient(const std::string& id, const Json::Value& then)
    {
        Json::Value payload(Json::objectValue);
        payload["type"] = "LOAD_ITEMS";
        payload["itemId"] = FileSystemLoader::createItemId("Q1", "").serialize().str();
        payload["watchResult"] = true;
        payload["properties"]["LoadChildren"] = true;
        payload["properties"]["ChildrenDetailsLoadPolicy"] = 2;
        Json::Value all = steps({step("open"), step("hello"),
                                 step("send", "message",
                                      messageJson("urn:quennet:com.vantrell.v2.item-loader",
                                                  Json::FastWriter().write(payload), id)),
                                 step("recvUntil")});
        for (const Json::Value& item : then)
            all.append(item);
        return std::unique_ptr<QuennetClient>(new QuennetClient("ws://127.0.0.1:" + std::to_string(port) + PATH, all));
    }

    unsigned passes() const { return loader->modificationWatching().passCount(); }

    TempDir dir;
    std::string folder;
    AutoPtr<FileSystemLoader> loader;
    std::unique_ptr<HTTPServerImpl> server;
    std::unique_ptr<AuthenticatingDelegate> sessions;
    AutoPtr<LoopbackHTTPServer> http;
    int port = -1;
};

// The next message of the loader namespace; null when none came in time.
Json::Value nextLoaderMessage(QuennetClient& client, int timeoutMs = 30000)
{
    for (;;)
    {
        const Json::Value event = client.until("message", timeoutMs);
        if (event.isNull() || event["namespace"].asString() == "urn:quennet:com.vantrell.v2.item-loader")
            return event;
    }
}

bool isFinalResult(const Json::Value& event)
{
    const Json::Value payload = parseJson(event["payload"].asString());
    return payload["type"].asString() == "LOAD_ITEMS_RESULT" && payload["final"].asBool();
}

} // namespace

TEST_F(ItemLoaderWatch, ANewVideoInvalidatesOnceWhileAnotherSessionHasClosed)
{
    // Both sessions watch the share; the first closes at once, the second stays.
    auto first = watchingClient("w-1", steps({step("close")}));
    auto second = watchingClient("w-2", steps({step("recv", "timeout", 60), step("recv", "timeout", 2),
                                               step("expectClosed", "timeout", 120)}));
    for (QuennetClient* client : {first.get(), second.get()})
    {
        // A slow machine may send the children in pieces first.
        Json::Value result;
        do
            result = nextLoaderMessage(*client, 60000);
        while (!result.isNull() && !isFinalResult(result) &&
               parseJson(result["payload"].asString())["type"].asString() == "LOAD_ITEMS_RESULT");
        ASSERT_FALSE(result.isNull());
        ASSERT_TRUE(isFinalResult(result)) << result["payload"].asString();
    }
    ASSERT_FALSE(first->until("closed", 30000).isNull());
    ASSERT_TRUE(sessions->waitFor("disconnected", 1));
    // One pass has seen the folder as loaded before it changes.
    const unsigned before = passes();
    ASSERT_TRUE(waitUntil([&] { return passes() > before; }, 6000));

    std::ofstream(folder + "/b.mkv") << "more bytes";
    const auto changed = std::chrono::steady_clock::now();
    const Json::Value event = nextLoaderMessage(*second);
    ASSERT_FALSE(event.isNull());
    EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(2500));
    EXPECT_EQ("INVALIDATE_RESULT", parseJson(event["payload"].asString())["type"].asString());
    EXPECT_EQ("w-2", event["replyId"].asString());
    // Exactly one: the next read times out.
    EXPECT_EQ("timeout", second->next(30000)["event"].asString());
}
