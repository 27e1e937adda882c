// Folder loads over Quennet with the file-system loader: the Python reference client asks, a
// new video invalidates, the end of a session takes its watchers back, a stored snapshot
// travels as an attachment.
#include "../Core/HTTPTestSupport.h"
#include "../Core/QuennetTestSupport.h"

#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoaderQuennetHandler.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/QuennetHTTPServer.h"
#include "Server/Core/QuennetHTTPServerImpl.h"
#include "Server/Core/ShareManager.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/MediaLibrary/ModificationWatching.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/LoopbackHTTPServer.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::MediaInfoStore;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Quennet::HTTPServer;
using Vantrell::Halvern::Quennet::HTTPServerImpl;
using Vantrell::Halvern::Quennet::ServerInfo;
using namespace PelloroTest;

namespace {

// Used both to create the Quennet server and to build the client's URL, so the two agree.
const char* const PATH = "/quennet";

// Each test gets a folder with one file, a share on it, and a Quennet server behind a loopback
// HTTP server. watchingClient() starts the Python client with a list of steps; the test then reads
// the client's events and the loader's pass and target counts.
class ItemLoaderWatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so the directory stays until the process ends: the path is set for the whole
        // process and may be used after this suite is done.
        static TempDir data;
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, data.path() + "/");
        try
        {
            // The run loop can be started once per process, so a second suite in the same program
            // gets the exception, which is harmless here.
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
        // Nothing has been created at this point, so after a skip TearDown finds null pointers and
        // checks for them.
        if (!haveQuennetClient())
            GTEST_SKIP() << "python3-websockets is needed";
        folder = dir.file("share");
        ::mkdir(folder.c_str(), 0755);
        // The content is plain text, not media: the name alone makes it a video for the loader.
        std::ofstream(folder + "/a.mkv") << "bytes";
        loader = new FileSystemLoader;
        ItemLoader::registerLoader(loader);
        ShareManager::instance().addShare(new FolderShare("Q1", "Watched", folder, true));

        server.reset(static_cast<HTTPServerImpl*>(HTTPServer::createWithServerInfo(ServerInfo(), PATH)));
        server->setSessionTimeLimits(120000, 240000, 1000);
        sessions.reset(new AuthenticatingDelegate(*server));
        // Delegate and handler are in place before the HTTP server starts, so the first session
        // already finds both.
        server->addDelegate(sessions.get());
        ItemLoader::QuennetHandler::install(*server);
        http = new LoopbackHTTPServer();
        http->setMaxConnectionsPerClient(0);
        http->registerFactory(server->createRequestHandlerFactory());
        port = http->startAndWait();
    }

    void TearDown() override
    {
        // HTTP stops first, so no new request reaches the Quennet server while it is destroyed.
        // That server was given a raw pointer to the sessions delegate and must go before it; the
        // members alone would be destroyed in the opposite order, sessions first.
        if (http)
            http->stopServer();
        server.reset();
        http = AutoPtr<LoopbackHTTPServer>();
        ShareManager::instance().removeShare("Q1");
        if (loader)
            ItemLoader::unregisterLoader(loader);
    }

    // A client that loads the share with a watch, then reads until told otherwise.
    std::unique_ptr<QuennetClient> watchingClient(const std::string& id, const Json::Value& then,
                                                  const Json::Value& properties = Json::Value())
    {
        Json::Value payload(Json::objectValue);
        payload["type"] = "LOAD_ITEMS";
        payload["itemId"] = FileSystemLoader::createItemId("Q1", "").serialize().str();
        payload["watchResult"] = true;
        payload["properties"]["LoadChildren"] = true;
        payload["properties"]["ChildrenDetailsLoadPolicy"] = 2;
        // Entries from the caller replace the defaults above, as when the snapshot test turns the
        // load policy from 2 into 0. A null value, the default argument, has no member names and
        // changes nothing.
        for (const std::string& name : properties.getMemberNames())
            payload["properties"][name] = properties[name];
        // The four common steps connect, greet, send the load request and read its results; the
        // caller's steps run after them. The id given here is the one that later messages name as
        // their replyId.
        Json::Value all = steps({step("open"), step("hello"),
                                 step("send", "message",
                                      messageJson("urn:quennet:com.vantrell.v2.item-loader",
                                                  Json::FastWriter().write(payload), id)),
                                 step("recvUntil")});
        for (const Json::Value& item : then)
            all.append(item);
        return std::unique_ptr<QuennetClient>(new QuennetClient("ws://127.0.0.1:" + std::to_string(port) + PATH, all));
    }

    // Both counts come from the loader itself, so a test can wait for a pass or for a released
    // watcher instead of sleeping for a fixed time.
    unsigned passes() const { return loader->modificationWatching().passCount(); }
    size_t targets() const { return loader->modificationWatching().targetCount(); }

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
    // Messages of other namespaces are skipped. The timeout holds for each wait, so with skipped
    // messages in between the whole call can take longer than timeoutMs.
    for (;;)
    {
        const Json::Value event = client.until("message", timeoutMs);
        if (event.isNull() || event["namespace"].asString() == "urn:quennet:com.vantrell.v2.item-loader")
            return event;
    }
}

// A load can be answered in several messages, and the last of them carries the final flag.
bool isFinalResult(const Json::Value& event)
{
    const Json::Value payload = parseJson(event["payload"].asString());
    return payload["type"].asString() == "LOAD_ITEMS_RESULT" && payload["final"].asBool();
}

} // namespace

// Follows two watches on one folder from load to release: the first ends with its session, the
// second has to survive that, report one change, and then end as well.
TEST_F(ItemLoaderWatch, ANewVideoInvalidatesOnceWhileAnotherSessionHasClosed)
{
    // Both sessions watch the share; the first closes at once, the second stays.
    auto first = watchingClient("w-1", steps({step("close")}));
    // The first recv has up to 60 seconds for the invalidation. The second is meant to run out
    // after 2 seconds, which shows that no further message followed.
    auto second = watchingClient("w-2", steps({step("recv", "timeout", 60), step("recv", "timeout", 2),
                                               step("close")}));
    for (QuennetClient* client : {first.get(), second.get()})
    {
        // A slow machine may send the children in pieces first.
        Json::Value result;
        // Goes on while partial results arrive. It stops on a timeout, on the final result or on a
        // message of another type, and the two checks below tell these apart.
        do
            result = nextLoaderMessage(*client, 60000);
        while (!result.isNull() && !isFinalResult(result) &&
               parseJson(result["payload"].asString())["type"].asString() == "LOAD_ITEMS_RESULT");
        ASSERT_FALSE(result.isNull());
        ASSERT_TRUE(isFinalResult(result)) << result["payload"].asString();
    }
    ASSERT_FALSE(first->until("closed", 30000).isNull());
    // The client has seen its connection close; this waits until the server has noticed the end of
    // the session too.
    ASSERT_TRUE(sessions->waitFor("disconnected", 1));
    // The closed session's watcher went back to the loader; the other one's stays.
    ASSERT_TRUE(waitUntil([&] { return targets() == 1; }, 30000));
    // One pass has seen the folder as loaded before it changes.
    const unsigned before = passes();
    // Without this pass the new file could be written before the watch had looked at the folder
    // even once.
    ASSERT_TRUE(waitUntil([&] { return passes() > before; }, 6000));

    std::ofstream(folder + "/b.mkv") << "more bytes";
    const auto changed = std::chrono::steady_clock::now();
    const Json::Value event = nextLoaderMessage(*second);
    ASSERT_FALSE(event.isNull());
    // Measured from the moment the file was written, so it covers the poll, the pass and the way
    // to the client.
    EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(2500));
    EXPECT_EQ("INVALIDATE_RESULT", parseJson(event["payload"].asString())["type"].asString());
    // The invalidation names the id of the load request, which is how a client knows which of its
    // results is out of date.
    EXPECT_EQ("w-2", event["replyId"].asString());
    // Exactly one: the next read times out.
    EXPECT_EQ("timeout", second->next(30000)["event"].asString());

    // Once the second session closes too, the loader holds no watcher.
    ASSERT_FALSE(second->until("closed", 30000).isNull());
    EXPECT_TRUE(waitUntil([&] { return targets() == 0; }, 30000));
}

// Puts a snapshot into the media info store, loads the share with cached details, and follows the
// picture to the client: as an attachment, at the reduced size, and named by the item it belongs
// to.
TEST_F(ItemLoaderWatch, AStoredSnapshotTravelsAsAJpegAttachmentTheItemNames)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    ensureGstInit(); // the snapshot is scaled by GStreamer
    const std::string jpeg = dir.file("snapshot.jpg");
    ASSERT_EQ(0, runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180 -frames:v 1 " + shellQuote(jpeg))
                     .exitCode);
    std::ifstream in(jpeg, std::ios::binary);
    // The additional parentheses around the first argument are needed: without them this line
    // would declare a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MediaInfo::Ptr info(new MediaInfo);
    info->setProperty(MediaInfo::PROP_DURATION, Value(1.0));
    // a.mkv holds a few bytes of text, so no picture can be taken from the file itself; one that
    // arrives must stem from this entry.
    info->setProperty(MediaInfo::PROP_SNAPSHOT, Value(Buffer(bytes.begin(), bytes.end()), "image/jpeg"));
    // The key is made from the file's current info, so the entry is stored after the file has been
    // written, and the file is left alone from here on.
    MediaInfoStore::instance().storeMediaInfo(
        MediaInfoStore::Key(FileInfoProvider::instance().fileInfoForPath(String(folder + "/a.mkv"), 3)), info);

    // Cached details only, with the snapshot scaled to the client's width.
    Json::Value properties(Json::objectValue);
    // Replaces the policy 2 that watchingClient sets, with which no stored details would be asked
    // for.
    properties["ChildrenDetailsLoadPolicy"] = 0;
    properties["MaxImageWidth"] = 160;
    auto client = watchingClient("s-1", steps({step("close")}), properties);
    Json::Value child;
    Json::Value attachments;
    for (;;)
    {
        const Json::Value event = nextLoaderMessage(*client, 60000);
        ASSERT_FALSE(event.isNull());
        const Json::Value payload = parseJson(event["payload"].asString());
        ASSERT_EQ("LOAD_ITEMS_RESULT", payload["type"].asString()) << event["payload"].asString();
        // The children may be spread over several messages, so the attachments are taken from the
        // very message that carries a.mkv.
        for (const Json::Value& candidate : payload["children"])
            if (ItemId::deserialize(candidate["itemId"].asString()) == FileSystemLoader::createItemId("Q1", "a.mkv"))
            {
                child = candidate;
                attachments = event["attachments"];
            }
        if (payload["final"].asBool())
            break;
    }
    ASSERT_FALSE(child.isNull());
    ASSERT_EQ(1u, attachments.size());
    const std::string name = attachments.getMemberNames()[0];
    // The client hands attachments over as hexadecimal text, and ffd8ff are the first three bytes
    // of a JPEG file.
    EXPECT_EQ("ffd8ff", attachments[name].asString().substr(0, 6));
    // Scaled to the width asked for, so it is the loader's snapshot and not the stored one.
    const std::string sent = dir.file("sent.jpg");
    {
        const std::string hex = attachments[name].asString();
        std::ofstream out(sent, std::ios::binary);
        // Two digits make one byte: "ffd8" gives 0xff and 0xd8. The condition i + 1 < size keeps
        // the pair inside the text. The enclosing block closes the stream, so the file is complete
        // when ffprobe opens it.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.put(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // The source is 320x180 and the client asked for a width of 160, half of it, so the height
    // becomes 90.
    EXPECT_EQ("mjpeg,160,90\n", runCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                           shellQuote(sent))
                                    .output);
    // The item's media info has to contain the attachment's name, since that is the client's only
    // link between the two.
    EXPECT_NE(std::string::npos, Json::FastWriter().write(child["mediaInfo"]).find(name))
        << child.toStyledString();
}
