// The item loaders' JSON methods over TLS with the file-system loader and a folder share:
// curl is the client.
#include "../Core/DirectTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/FolderShare.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ItemLoaderJsonHandler.h"
#include "Server/Core/JsonRequestHandlerFactory.h"
#include "Server/Core/ShareManager.h"
#include "Server/Foundation/Crypto.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <mutex>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Model::AuthenticationManager;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Network::JsonRequestHandlerFactory;
using namespace PelloroTest;

namespace {

// Counts the cancellations of the items it claims ("cancel-probe"); loads nothing.
class CancelProbe : public ItemLoader
{
public:
    // Matching on the loader id keeps the probe away from the file-system loader's items, so both
    // can be registered together.
    bool canHandle(const ItemId& itemId) const override { return itemId.loaderId == "cancel-probe"; }
    void load(const ItemId&, const LoadSettings&, LoadResult&, ModificationWatcher*) override {}
    // load keeps no reference to a watcher, so deleting it is all there is to do.
    void deleteModificationWatcher(ModificationWatcher* watcher) override { delete watcher; }
    String itemPath(const ItemId&) const override { return String(); }
    // Runs while the server handles a request, whereas the test reads the count from its own
    // thread; both therefore take the lock.
    void cancelLoad(const ItemId&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_cancels;
    }
    int cancels()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cancels;
    }

private:
    std::mutex _mutex; // guards _cancels
    int _cancels = 0;
};

// Gives each test its own folder, share, loaders and TLS server with one owner account. Tests send
// requests with call() and look at the parsed reply; the probe shows whether a cancellation got
// through to a loader.
class ItemLoaderJson : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here leaves loader, probe and server null. TearDown still runs after a skip,
        // which is why it checks the pointers.
        if (!haveTool("curl"))
            GTEST_SKIP() << "curl is not installed";
        folder = dir.file("share");
        // One video, one text file and one folder: the listing test counts on exactly these, and a
        // further video or folder here would change its number of children.
        ASSERT_EQ(0, runCommand("mkdir -p " + shellQuote(folder + "/sub") + " && printf x > " +
                                shellQuote(folder + "/a.mkv") + " && printf y > " + shellQuote(folder + "/notes.txt"))
                         .exitCode);
        loader = new FileSystemLoader;
        probe = new CancelProbe;
        ItemLoader::registerLoader(loader);
        ItemLoader::registerLoader(probe);
        ShareManager::instance().addShare(new FolderShare("S1", "Films", folder, true));
        AuthenticationManager::instance().reset();
        AuthenticationManager::instance().setSingleUserCredentials("owner", "secret");
        // The handlers are registered while the raw pointer is still at hand, before the factory
        // passes to the server, so the first request already finds them.
        JsonRequestHandlerFactory* factory = new JsonRequestHandlerFactory;
        ItemLoader::JsonHandler::registerHandlers(*factory);
        server.reset(new DirectServer(JsonRequestHandlerFactory::Ptr(factory), true));
    }

    void TearDown() override
    {
        // The server goes first, so that no request is being answered while the share and the
        // loaders are withdrawn.
        server.reset();
        AuthenticationManager::instance().reset();
        ShareManager::instance().removeShare("S1");
        if (loader)
            ItemLoader::unregisterLoader(loader);
        if (probe)
            ItemLoader::unregisterLoader(probe);
    }

    // The reply to method with params (JSON text), with the owner's password or none.
    Json::Value call(const std::string& method, const std::string& params, bool authenticated)
    {
        // The request is put together as text, so params can be any JSON, even an object where the
        // method wants an array. The caller must pass valid JSON, because nothing is escaped here.
        std::string clientInfo = "\"verification\":\"" + InfoUtil::instance().getCertificateHash2().str() +
                                 "\",\"clientId\":\"C1\",\"version\":3";
        // Without authentication the password member is left out altogether, which is a different
        // case from sending a wrong one.
        if (authenticated)
            clientInfo += ",\"password\":\"" +
                          Vantrell::Foundation::Crypto::applyServerSalt("secret", InfoUtil::instance().serverPasswordSalt()).str() +
                          "\"";
        const std::string body = "{\"method\":\"" + method + "\",\"params\":" + params + ",\"clientInfo\":{" + clientInfo + "}}";
        const std::string file = dir.file("request.json");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before curl opens it. Sending it with --data-binary keeps the body byte for byte and
        // spares the shell from quoting the JSON.
        std::ofstream(file) << body;
        const CommandResult result = runCommand("curl -sk --max-time 60 --data-binary @" + shellQuote(file) + " " +
                                                shellQuote(server->url("/json")));
        Json::Value reply;
        Json::Reader().parse(result.output, reply);
        return reply;
    }

    // A serialized item id is JSON text itself and travels inside the request as a string, so its
    // quotes need escaping: {"a":1} becomes "{\"a\":1}".
    static std::string quoted(const ItemId& itemId)
    {
        Json::Value text(itemId.serialize().str());
        // FastWriter ends its text with a newline, which is cut off here: x is written as "x" and
        // a newline, four characters, of which three are kept.
        return Json::FastWriter().write(text).substr(0, Json::FastWriter().write(text).size() - 1);
    }

    // Declared first and so destroyed last, after the members that work on the folder.
    TempDir dir;
    std::string folder;
    AutoPtr<FileSystemLoader> loader;
    AutoPtr<CancelProbe> probe;
    std::unique_ptr<DirectServer> server;
};

} // namespace

// Loads the share's root, which is the item with the empty relative path, and asks for its
// children in the same call.
TEST_F(ItemLoaderJson, LoadItemsAnswersTheShareWithItsChildren)
{
    const std::string share = quoted(FileSystemLoader::createItemId("S1", ""));
    const Json::Value reply =
        call("loadItems", "[{\"itemId\":" + share + ",\"properties\":{\"LoadChildren\":true}}]", true);
    // An ASSERT, because the lines below index into the array; the whole reply is printed when it
    // is something else.
    ASSERT_TRUE(reply["result"].isArray()) << reply.toStyledString();
    ASSERT_EQ(1u, reply["result"].size());
    const Json::Value& entry = reply["result"][0];
    // Compared as item ids after parsing, so the spelling of the serialized text does not matter.
    EXPECT_EQ(FileSystemLoader::createItemId("S1", ""), ItemId::deserialize(entry["item"]["itemId"].asString()));
    EXPECT_EQ(2u, entry["children"].size()); // the video and the folder, not the text file
    EXPECT_TRUE(entry["properties"].isMember("ChildrenTag"));
}

// The replies follow one another on the same server. Each case checks the error as well as the
// result, because a null result comes back both for a failure and for an empty request.
TEST_F(ItemLoaderJson, RequestsAndCredentialsThatGetNoItems)
{
    // Without credentials the share list is refused.
    Json::Value reply = call("listTopLevelItems", "[]", false);
    EXPECT_EQ(-666, reply["errorCode"].asInt());
    // With them it lists the share.
    reply = call("listTopLevelItems", "[]", true);
    // The share list belongs to the whole process, so a count of one also relies on other tests
    // removing their shares.
    ASSERT_EQ(1u, reply["result"].size()) << reply.toStyledString();

    // An object in place of the array is answered with an error text instead of being taken as a
    // single item.
    reply = call("loadItems", "{}", true);
    EXPECT_EQ("Expected array in request", reply["errorMessage"].asString());
    EXPECT_TRUE(reply["result"].isNull());

    reply = call("loadItems", "[]", true);
    // An empty array is no error, yet the result is null and not an empty array.
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_EQ("", reply["errorMessage"].asString());
    EXPECT_TRUE(reply["result"].isNull());

    // Of two items, the failing second one's text is the answer.
    reply = call("loadItems",
                 "[{\"itemId\":" + quoted(FileSystemLoader::createItemId("S1", "")) + "},{\"itemId\":" +
                     quoted(FileSystemLoader::createItemId("S1", "gone.mkv")) + "}]",
                 true);
    // The call fails as a whole: the first item exists, but its result is not handed out next to
    // the error.
    EXPECT_EQ("File or folder not found.", reply["errorMessage"].asString());
    EXPECT_TRUE(reply["result"].isNull());

    // One item the client never downloaded, without credentials: refused.
    reply = call("loadItems", "[{\"itemId\":" + quoted(FileSystemLoader::createItemId("S1", "")) + "}]", false);
    EXPECT_EQ(-666, reply["errorCode"].asInt());
}

TEST_F(ItemLoaderJson, OnlyAuthenticatedCallersCancel)
{
    // This method takes a single object, not an array as loadItems does. The id names the probe's
    // loader, so a cancellation that passes ends in its counter.
    const std::string params = "{\"itemId\":" + quoted(ItemId("cancel-probe")) + "}";
    Json::Value reply = call("cancelItemLoad", params, false);
    // The refusal is silent: error code 0 and a null result, just as a cancellation without an
    // error would look. The probe's count alone tells the two apart.
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_TRUE(reply["result"].isNull());
    EXPECT_EQ(0, probe->cancels());

    reply = call("cancelItemLoad", params, true);
    EXPECT_TRUE(reply["result"].isNull());
    // One and not two: the refused call before it must not have been kept and carried out late.
    EXPECT_EQ(1, probe->cancels());
}
