// Item loading over Quennet, driven by the Python reference client against a test loader.
#include "HTTPTestSupport.h"
#include "QuennetTestSupport.h"

#include "Server/Core/ItemLoaderQuennetHandler.h"
#include "Server/Core/QuennetHTTPServer.h"
#include "Server/Core/QuennetHTTPServerImpl.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::ItemLoaderQuennetHandler;
using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Quennet::HTTPServer;
using Vantrell::Halvern::Quennet::HTTPServerImpl;
using Vantrell::Halvern::Quennet::Server;
using Vantrell::Halvern::Quennet::ServerInfo;
using namespace PelloroTest;

namespace {

// Used both to create the server and to build the client's address, so the two cannot drift apart.
const char* const PATH = "/quennet";
// Requests must carry this namespace to be answered, and answersUntilFinal() skips messages of
// other namespaces.
const char* const LOADER_NAMESPACE = "urn:quennet:com.vantrell.v2.item-loader";

// Adds numbered children, optionally waiting at one point until released or cancelled, and
// keeps the watchers it is given until they are deleted.
class CountingLoader : public ItemLoader
{
public:
    explicit CountingLoader(const std::string& tag = "A") : _tag(tag) {}

    // Set by the test while an earlier load may still be leaving.
    std::atomic<int> children{1000};
    // Slept after each child. With the defaults, 1000 children at 5 ms take at least 5 seconds,
    // long enough for a load to be sent in several pieces.
    std::atomic<int> delayMs{5};
    // Compared with the index before that child is added: at 100, children 0 to 99 go out first. A
    // load with fewer children never sets the count.
    std::atomic<int> countAfter{100}; // children added before the expected count is set
    // At -1 no index matches and the load never waits. At 0 it waits before its first child.
    std::atomic<int> holdAfter{-1};   // children added before waiting for release() or a cancellation
    // Gives child 0 a binary property, so that its message needs an attachment.
    std::atomic<bool> jpegChild{false};
    std::atomic<bool> failing{false};    // reports "Broken." instead of children
    std::atomic<bool> awaitHurry{false}; // first waits until the result asks to hurry up

    // Lets a test wait until a known number of loads occupy their threads.
    std::atomic<int> loading{0}; // loads inside load() now
    std::atomic<bool> hurriedAtStart{false};
    std::atomic<bool> hurried{false};
    // Not atomic itself, so a reader must first see hurried as true; only then is this value
    // complete.
    std::chrono::steady_clock::time_point hurriedAt; // written before hurried is set

    // The empty top-level identifier is not accepted here, yet load() still receives it: a
    // top-level request goes to each registered loader whatever this answers.
    bool canHandle(const ItemId& itemId) const override { return itemId.loaderId == "counting"; }

    // Works synchronously on the calling thread, which it keeps until the last child, a
    // cancellation or the error. A watcher passed in is kept in _watchers and belongs to this
    // loader until deleteModificationWatcher() frees it.
    void load(const ItemId& itemId, const LoadSettings&, LoadResult& result, ModificationWatcher* watcher) override
    {
        ++loading;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _loadedIds.push_back(itemId);
            // The watcher is null when the result is not watched.
            if (watcher)
                _watchers.push_back(watcher);
        }
        Item::Ptr item(new Item());
        item->itemId = itemId;
        item->itemClass = "folder";
        result.setResultItem(item);
        if (failing)
        {
            // The error is reported as a property of the result. The item set above does not reach
            // the client then: it gets the error, followed by a final result without an item.
            result.setProperty(ItemLoader::PROP_ERROR_MESSAGE, Value("Broken."));
            --loading;
            return;
        }
        if (awaitHurry)
        {
            // Asked once before waiting, to show that the result does not ask for hurry from the
            // start. The wait then polls for up to 30 seconds, well beyond the 3 seconds the test
            // expects.
            hurriedAtStart = result.hurryUp();
            if (waitUntil([&] { return result.hurryUp(); }, 30000))
            {
                hurriedAt = std::chrono::steady_clock::now();
                hurried = true;
            }
        }
        // active() is asked before each child and not again after a wait. A load cancelled while
        // held at 50 may therefore still add child 50 and end with 51 children.
        for (int i = 0; i < children && result.active(); ++i)
        {
            if (i == countAfter)
                result.setExpectedChildrenCount(children.load());
            if (i == holdAfter)
            {
                std::unique_lock<std::mutex> lock(_mutex);
                // The condition reads both fields under the lock that release() and cancelLoad()
                // take, so a wake-up cannot be missed. _cancels is never reset: after one
                // cancellation, later loads pass this point without waiting. The time limit keeps
                // a failed test from blocking the thread forever.
                _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _released || _cancels > 0; });
            }
            Item::Ptr child(new Item());
            child->itemId = ItemId("counting", "S");
            // The index shows order and gaps on the client's side, and the tag below shows which
            // loader a child came from.
            child->itemId.properties()["n"] = Value(i);
            child->itemId.properties()["from"] = Value(_tag);
            child->itemClass = "file";
            if (jpegChild && i == 0)
            {
                const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
                child->properties()["Snapshot"] = Value(Buffer(jpeg, jpeg + sizeof(jpeg)), "image/jpeg");
            }
            result.addChildItem(child);
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        }
        --loading;
    }

    // The watcher leaves the list before it is deleted, all under the lock that fireWatchers()
    // holds, so a firing never meets a deleted watcher.
    void deleteModificationWatcher(ModificationWatcher* watcher) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _watchers.erase(std::remove(_watchers.begin(), _watchers.end(), watcher), _watchers.end());
        ++_deletions;
        delete watcher;
    }

    String itemPath(const ItemId&) const override { return String(); }

    // Ignores which item is meant and wakes every held load. The loads end by themselves once
    // their result is no longer active.
    void cancelLoad(const ItemId&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_cancels;
        _changed.notify_all();
    }

    // Holds the next load again.
    void rearm()
    {
        // Only undoes release(). If a cancellation has been counted already, the next load still
        // runs through without a hold.
        std::lock_guard<std::mutex> lock(_mutex);
        _released = false;
    }

    // Stays in force for later loads too, until rearm() is called.
    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

    // Fires every watcher held, as a loader does on a change.
    void fireWatchers()
    {
        // The lock stays held during the calls, so invalidateResult() must not lead back into this
        // loader on the same thread: std::mutex is not recursive. Watchers stay in the list, and a
        // second call fires them again.
        std::lock_guard<std::mutex> lock(_mutex);
        for (ModificationWatcher* watcher : _watchers)
            watcher->invalidateResult();
    }

    int cancels() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cancels;
    }

    size_t watcherCount() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _watchers.size();
    }

    int deletions() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _deletions;
    }

    // The ids of every load so far, in call order.
    std::vector<ItemId> loadedIds() const
    {
        // Returns a copy, so the caller can read it while further loads add to the list.
        std::lock_guard<std::mutex> lock(_mutex);
        return _loadedIds;
    }

private:
    const std::string _tag; // in every child's id, as "from"
    mutable std::mutex _mutex; // guards the fields below
    // Signalled by release() and cancelLoad(), the two ways out of a hold.
    std::condition_variable _changed;
    std::vector<ModificationWatcher*> _watchers;
    std::vector<ItemId> _loadedIds;
    int _cancels = 0;
    int _deletions = 0;
    bool _released = false;
};

// The payload travels as JSON text inside the message, so it is written to a string first. The id
// is what later answers carry as "replyId".
Json::Value loaderMessage(const Json::Value& payload, const std::string& id)
{
    return messageJson(LOADER_NAMESPACE, Json::FastWriter().write(payload), id);
}

Json::Value loadItems(const std::string& itemId, bool watch = false)
{
    Json::Value payload(Json::objectValue);
    payload["type"] = "LOAD_ITEMS";
    // An empty text leaves the field out, which asks for the top level. A test that needs a null
    // or a malformed id sets the field itself.
    if (!itemId.empty())
        payload["itemId"] = itemId;
    if (watch)
        payload["watchResult"] = true;
    return payload;
}

// The reference is the message id of an earlier load, which is how a cancellation or a dropped
// watcher names its target.
Json::Value referring(const std::string& type, const std::string& reference)
{
    Json::Value payload(Json::objectValue);
    payload["type"] = type;
    payload["reference"] = reference;
    return payload;
}

// Reads until a message of "urn:test", which the test sends itself after what it checks.
Json::Value untilMark()
{
    Json::Value value = step("recvUntil", "namespace", "urn:test");
    value["timeout"] = 120;
    return value;
}

std::string countingId()
{
    return ItemId("counting", "S").serialize().str();
}

// The loader messages a client printed, up to and including the first final one or error.
std::vector<Json::Value> answersUntilFinal(QuennetClient& client, int timeoutMs = 60000)
{
    std::vector<Json::Value> answers;
    for (;;)
    {
        Json::Value event = client.until("message", timeoutMs);
        // A timeout or the end of the output returns what was gathered so far, possibly nothing,
        // so callers check for an empty list before using back().
        if (event.isNull())
            return answers;
        if (event["namespace"].asString() != LOADER_NAMESPACE)
            continue;
        event["json"] = parseJson(event["payload"].asString());
        // Stored before the checks below on purpose: looking up a missing member of a non-const
        // Json::Value adds it as null, and such a "final" in an error answer would spoil the
        // comparisons with whole expected objects.
        answers.push_back(event);
        if (event["json"]["final"].asBool() || event["json"]["type"].asString() == "ERROR")
            return answers;
    }
}

// Runs a real Quennet server behind a loopback HTTP server, with the item loader handler installed
// and a delegate that records events and decides on authentication. Each test registers its own
// loaders and talks to the server through scripted Python clients.
class ItemLoaderQuennet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        prepareHTTPServerTests();
        // Skipping returns before anything is created, but GoogleTest still calls TearDown(), so
        // the clean-up has to cope with empty pointers.
        if (!haveQuennetClient())
            GTEST_SKIP() << "python3-websockets is needed";
        ServerInfo info;
        info.serverId = "server-id";
        server.reset(static_cast<HTTPServerImpl*>(HTTPServer::createWithServerInfo(info, PATH)));
        server->setSessionTimeLimits(120000, 240000, 1000);
        authenticator.reset(new AuthenticatingDelegate(*server));
        // The server gets a plain pointer and the fixture keeps ownership. stopServer() destroys
        // the server while the delegate still exists.
        server->addDelegate(authenticator.get());
        ItemLoader::QuennetHandler::install(*server);
        http = new LoopbackHTTPServer();
        http->setMaxConnectionsPerClient(0);
        http->registerFactory(server->createRequestHandlerFactory());
        port = http->startAndWait();
    }

    void TearDown() override
    {
        stopServer();
        // The registration is static and outlives the fixture. A loader left in it would also be
        // asked by the next test's top-level loads.
        for (const ItemLoader::Ptr& registered : loaders)
            ItemLoader::unregisterLoader(registered);
    }

    // Stops serving and destroys the Quennet server with its handlers.
    void stopServer()
    {
        // The HTTP server stops first, so no request comes in while the Quennet server is
        // destroyed. A test may call this itself: on the second call from TearDown() both pointers
        // are empty and nothing happens.
        if (http)
            http->stopServer();
        server.reset();
        http = AutoPtr<LoopbackHTTPServer>();
    }

    // Registered after those before it.
    CountingLoader& registerLoader(const std::string& tag = "A")
    {
        // The reference stays valid for the whole test because the fixture's list holds a counted
        // pointer to the loader.
        CountingLoader* loader = new CountingLoader(tag);
        loaders.push_back(ItemLoader::Ptr(loader));
        ItemLoader::registerLoader(loaders.back());
        return *loader;
    }

    std::unique_ptr<QuennetClient> client(std::initializer_list<Json::Value> list)
    {
        // Each script starts by connecting and greeting, so the tests list only what follows.
        Json::Value all = steps({step("open"), step("hello")});
        for (const Json::Value& item : list)
            all.append(item);
        return std::unique_ptr<QuennetClient>(new QuennetClient("ws://127.0.0.1:" + std::to_string(port) + PATH, all));
    }

    std::unique_ptr<HTTPServerImpl> server;
    std::unique_ptr<AuthenticatingDelegate> authenticator;
    AutoPtr<LoopbackHTTPServer> http;
    std::vector<ItemLoader::Ptr> loaders; // registered
    int port = -1;
};

} // namespace

TEST_F(ItemLoaderQuennet, ChildrenStreamInPiecesThenOneFinalResult)
{
    registerLoader();
    auto reader = client({step("send", "message", loaderMessage(loadItems(countingId()), "load-1")),
                          step("recvUntil", "timeout", 120)});
    const std::vector<Json::Value> answers = answersUntilFinal(*reader);
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(answers.back()["json"]["final"].asBool());

    int partials = 0;
    // The index of the next child expected, carried across messages, so a lost, repeated or
    // misplaced child shows at once.
    int next = 0;
    for (size_t i = 0; i < answers.size(); ++i)
    {
        // A const reference matters here: looking up a missing "children" yields null with size 0
        // and does not add the member.
        const Json::Value& json = answers[i]["json"];
        SCOPED_TRACE("message " + std::to_string(i) + ": " + answers[i]["payload"].asString().substr(0, 200));
        EXPECT_EQ("load-1", answers[i]["replyId"].asString());
        EXPECT_EQ("LOAD_ITEMS_RESULT", json["type"].asString());
        EXPECT_EQ(i == 0, json.isMember("item"));
        EXPECT_EQ(i + 1 == answers.size(), json["final"].asBool());
        partials += !json["final"].asBool();
        // The count is set before child 100 is added, and kept from then on.
        const bool countSet = next + static_cast<int>(json["children"].size()) > 100 || next >= 100;
        // If next is 90 and the piece holds 15 children, it ends with child 104, and 105 > 100
        // demands the count. A piece ending with child 99 gives exactly 100 and must not carry it.
        EXPECT_EQ(countSet, json.isMember("expectedChildrenCount"));
        if (countSet)
        {
            EXPECT_EQ(1000, json["expectedChildrenCount"].asInt());
        }
        for (const Json::Value& child : json["children"])
        {
            const ItemId id = ItemId::deserialize(child["itemId"].asString());
            EXPECT_EQ(next, id.properties().get("n", Value()).intValue());
            ++next;
        }
    }
    EXPECT_EQ(1000, next);
    // Shows that children arrive while the load is still running, and not all at its end.
    EXPECT_GE(partials, 3);
}

TEST_F(ItemLoaderQuennet, AnswersWithoutALoaderOrWithoutAUser)
{
    // No loader: one result holding only "type" and "final"; other namespaces and types are
    // not answered.
    auto bare = client({step("send", "message", messageJson("urn:other", "{\"type\":\"LOAD_ITEMS\"}", "other")),
                        step("send", "message", loaderMessage(referring("SOMETHING", "x"), "odd")),
                        step("send", "message", loaderMessage(loadItems(""), "load-1")), step("recvUntil")});
    // The two messages sent first would show up here if the handler had answered them in its own
    // namespace, making the list longer than one.
    std::vector<Json::Value> answers = answersUntilFinal(*bare);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("load-1", answers[0]["replyId"].asString());
    EXPECT_EQ(parseJson("{\"type\":\"LOAD_ITEMS_RESULT\",\"final\":true}"), answers[0]["json"]);

    // A session without a user gets the error and no loader is asked.
    CountingLoader& counting = registerLoader();
    counting.children = 1;
    authenticator->authenticate = false;
    auto anonymous = client({step("send", "message", loaderMessage(loadItems(countingId(), true), "load-2")),
                             step("recvUntil")});
    answers = answersUntilFinal(*anonymous);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("load-2", answers[0]["replyId"].asString());
    EXPECT_EQ(parseJson("{\"type\":\"ERROR\",\"message\":\"Not authenticated\"}"), answers[0]["json"]);
    // The request asked for a watched result, so a loader that had been called would now hold a
    // watcher.
    EXPECT_EQ(0u, counting.watcherCount());
}

TEST_F(ItemLoaderQuennet, OnlyTheAskingSessionCancelsAndAFinalResultStillFollows)
{
    CountingLoader& counting = registerLoader();
    counting.children = 100;
    counting.delayMs = 0;
    // Halfway through, so the load is certain to be still running when the stranger's cancellation
    // arrives.
    counting.holdAfter = 50;

    // Another session naming the running load's id changes nothing.
    auto owner = client({step("send", "message", loaderMessage(loadItems(countingId()), "load-1")),
                         step("recvUntil", "timeout", 120)});
    auto stranger = client({step("send", "message", loaderMessage(referring("CANCEL_ITEM_LOAD", "load-1"), "c")),
                            step("mark", "text", "sent")});
    // The mark shows only that the client has sent its message. That the server received it is
    // established by the recorded event below.
    ASSERT_FALSE(stranger->until("mark").isNull());
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const RecordingDelegate::Event& event : authenticator->eventsOf("message"))
                if (event.message.messageId == "c")
                    return true;
            return false;
        },
        30000));
    // The absence of an effect can only be seen by waiting, here for one second after the message
    // arrived.
    EXPECT_FALSE(waitUntil([&] { return counting.cancels() > 0; }, 1000));
    counting.release();
    std::vector<Json::Value> answers = answersUntilFinal(*owner);
    size_t children = 0;
    for (const Json::Value& answer : answers)
        children += answer["json"]["children"].size();
    EXPECT_EQ(100u, children);
    EXPECT_EQ(0, counting.cancels());

    // The asking session cancels its own load, held until then, and still gets one final
    // result with what was gathered.
    CountingLoader& gated = counting;
    gated.delayMs = 5;
    // Needed because release() above would otherwise let this load run through. No cancellation
    // has been counted yet, so the hold takes effect.
    gated.rearm();
    // The server's hello, then the first piece of the load, which then waits for the cancel.
    auto canceller = client({step("send", "message", loaderMessage(loadItems(countingId()), "load-2")),
                             step("recv"), step("recv"),
                             step("send", "message", loaderMessage(referring("CANCEL_ITEM_LOAD", "load-2"), "c2")),
                             step("recvUntil", "timeout", 60), step("recv", "timeout", 1)});
    answers = answersUntilFinal(*canceller);
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(answers.back()["json"]["final"].asBool());
    children = 0;
    for (const Json::Value& answer : answers)
    {
        EXPECT_EQ("load-2", answer["replyId"].asString());
        children += answer["json"]["children"].size();
    }
    // Children 0 to 49 precede the hold, and child 50 may still be added after the wake-up.
    EXPECT_LE(children, 51u);
    EXPECT_EQ(1, gated.cancels());
    // The script's last step waits for one more message; its timeout shows that nothing follows
    // the final result.
    EXPECT_EQ("timeout", canceller->until("timeout", 30000)["event"].asString());
}

TEST_F(ItemLoaderQuennet, WatchedResultsAreInvalidatedOnceAndDroppedWithTheirSession)
{
    CountingLoader& counting = registerLoader();
    counting.children = 3;
    counting.delayMs = 0;
    counting.jpegChild = true;

    // After the invalidation this client listens once more, to catch a second one, and then
    // closes. The other client has a further wait instead, so its session is still open when the
    // server stops.
    auto first = client({step("send", "message", loaderMessage(loadItems(countingId(), true), "watch-1")),
                         step("recvUntil"), step("recv", "timeout", 60), step("recv", "timeout", 1),
                         step("close")});
    auto second = client({step("send", "message", loaderMessage(loadItems(countingId(), true), "watch-2")),
                          step("recvUntil"), step("recv", "timeout", 60), step("recv", "timeout", 60)});

    // The snapshot travels as an attachment that the child's JSON names, in the message that
    // holds the first child (a busy machine may send it before the final one).
    const std::vector<Json::Value> answers = answersUntilFinal(*first);
    ASSERT_FALSE(answers.empty());
    Json::Value result;
    // Takes the first message that has children, since the first child and its attachment are in
    // that one.
    for (const Json::Value& answer : answers)
        if (answer["json"]["children"].size() > 0 && result.isNull())
            result = answer;
    ASSERT_FALSE(result.isNull());
    ASSERT_EQ(1u, result["attachments"].size());
    const std::string name = result["attachments"].getMemberNames()[0];
    // The client prints attachment bytes as hex, so six characters cover the first three bytes.
    EXPECT_EQ("ffd8ff", result["attachments"][name].asString().substr(0, 6));
    EXPECT_NE(std::string::npos, result["payload"].asString().find(name));
    ASSERT_FALSE(answersUntilFinal(*second).empty());

    // Two firings, one invalidation per watcher.
    ASSERT_TRUE(waitUntil([&] { return counting.watcherCount() == 2; }, 30000));
    counting.fireWatchers();
    counting.fireWatchers();
    for (QuennetClient* reader : {first.get(), second.get()})
    {
        const Json::Value event = reader->until("message", 30000);
        ASSERT_FALSE(event.isNull());
        EXPECT_EQ(parseJson("{\"type\":\"INVALIDATE_RESULT\"}"), parseJson(event["payload"].asString()));
        EXPECT_EQ(reader == first.get() ? "watch-1" : "watch-2", event["replyId"].asString());
    }
    // The second firing sent nothing, or this receive would have ended with a message.
    EXPECT_EQ("timeout", first->until("timeout", 30000)["event"].asString());

    // The first session closes: its watcher goes back to the loader, the second stays.
    ASSERT_FALSE(first->until("closed", 30000).isNull());
    ASSERT_TRUE(waitUntil([&] { return counting.watcherCount() == 1; }, 30000));
    // Gives a wrongly dropped second watcher half a second to show.
    EXPECT_FALSE(waitUntil([&] { return counting.watcherCount() == 0; }, 500));

    // The server goes while the second session still watches: its watcher, which points at the
    // handler, goes back to the loader too.
    stopServer();
    // Checked without waiting: the watchers must be back by the time the server's destruction
    // returns.
    EXPECT_EQ(0u, counting.watcherCount());
    // One deletion for each watcher, so neither was handed back twice.
    EXPECT_EQ(2, counting.deletions());
}

TEST_F(ItemLoaderQuennet, TopLevelAndUnreadableIdsAskEveryLoaderInTurn)
{
    CountingLoader& first = registerLoader("A");
    CountingLoader& second = registerLoader("B");
    for (CountingLoader* counting : {&first, &second})
    {
        counting->children = 2;
        counting->delayMs = 0;
    }

    // An id that does not parse, or is no text, is read as the top level.
    struct Case
    {
        const char* name;
        // Tells an id that is sent as null from one that is not sent at all; both cases hold the
        // same null value.
        bool present;
        Json::Value itemId;
    };
    const Case cases[] = {{"absent", false, Json::Value()},
                          {"null", true, Json::Value()},
                          {"unparseable", true, Json::Value("not an item id")},
                          {"number", true, Json::Value(12)}};
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        Json::Value payload = loadItems("");
        if (test.present)
            payload["itemId"] = test.itemId;
        // Taken from the first loader but used for both, since each top-level request adds exactly
        // one load to either.
        const size_t loadedBefore = first.loadedIds().size();
        auto reader = client({step("send", "message", loaderMessage(payload, "top")), step("recvUntil")});
        const std::vector<Json::Value> answers = answersUntilFinal(*reader);
        // Each of the two loaders has its end sent separately, so there are at least two messages.
        ASSERT_GE(answers.size(), 2u);
        std::vector<std::string> children;
        for (size_t i = 0; i < answers.size(); ++i)
        {
            const Json::Value& json = answers[i]["json"];
            EXPECT_EQ("top", answers[i]["replyId"].asString());
            EXPECT_EQ("LOAD_ITEMS_RESULT", json["type"].asString());
            EXPECT_EQ(i + 1 == answers.size(), json["final"].asBool());
            for (const Json::Value& child : json["children"])
            {
                const ItemId id = ItemId::deserialize(child["itemId"].asString());
                children.push_back(id.properties().get("from", Value()).string().str() +
                                   std::to_string(id.properties().get("n", Value()).intValue()));
            }
        }
        // The first loader's end is sent before the second loader starts.
        EXPECT_EQ((std::vector<std::string>{"A0", "A1", "B0", "B1"}), children);
        for (CountingLoader* counting : {&first, &second})
        {
            const std::vector<ItemId> ids = counting->loadedIds();
            ASSERT_EQ(loadedBefore + 1, ids.size());
            // Loaders get the empty identifier and not the text that could not be read.
            EXPECT_TRUE(ids.back().isEmpty());
        }
    }

    // A specific item is the first accepting loader's; its error ends the run, and only an
    // empty final result follows.
    first.failing = true;
    auto reader = client({step("send", "message", loaderMessage(loadItems(countingId()), "broken")), step("recvUntil"),
                          step("recv")});
    const std::vector<Json::Value> answers = answersUntilFinal(*reader);
    // answersUntilFinal() stops at an error, so the final result after it is read separately
    // below.
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("broken", answers[0]["replyId"].asString());
    EXPECT_EQ(parseJson("{\"type\":\"ERROR\",\"message\":\"Broken.\"}"), answers[0]["json"]);
    const Json::Value last = reader->until("message");
    ASSERT_FALSE(last.isNull());
    EXPECT_EQ("broken", last["replyId"].asString());
    EXPECT_EQ(parseJson("{\"type\":\"LOAD_ITEMS_RESULT\",\"final\":true}"), parseJson(last["payload"].asString()));
    EXPECT_EQ(countingId(), first.loadedIds().back().serialize().str());
    // One load for each of the four top-level cases. The second loader accepts this id as well but
    // is not asked after the first one's error.
    EXPECT_EQ(4u, second.loadedIds().size());
}

TEST_F(ItemLoaderQuennet, LoadsAreAskedToHurryUpThreeSecondsAfterTheRequest)
{
    CountingLoader& counting = registerLoader();
    counting.children = 1;
    counting.awaitHurry = true;
    // Taken before the client even connects. The measured span can only be longer than the one
    // from the request, so the lower limit of 3000 ms holds on a slow machine too.
    const auto beforeRequest = std::chrono::steady_clock::now();
    auto reader = client({step("send", "message", loaderMessage(loadItems(countingId()), "slow")),
                          step("recvUntil", "timeout", 60)});
    const std::vector<Json::Value> answers = answersUntilFinal(*reader);
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(answers.back()["json"]["final"].asBool());
    EXPECT_FALSE(counting.hurriedAtStart);
    // Must be checked before hurriedAt is read, as the time is set only if the hurry was seen.
    ASSERT_TRUE(counting.hurried);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(counting.hurriedAt - beforeRequest).count(), 3000);
}

TEST_F(ItemLoaderQuennet, OnlyTheAskingSessionDropsItsWatchers)
{
    CountingLoader& counting = registerLoader();
    counting.children = 1;
    counting.delayMs = 0;

    // Both sessions watch under the same message id; the other one's drop leaves the owner's.
    auto owner = client({step("send", "message", loaderMessage(loadItems(countingId(), true), "w")), step("recvUntil"),
                         step("recv", "timeout", 60),
                         step("send", "message", loaderMessage(referring("INVALIDATE_MODIFICATION_WATCHER", "w"), "d")),
                         untilMark()});
    // Waiting for the owner's result before the other client starts fixes the order of the two
    // sessions, on which the indexes into the "connected" events rely.
    ASSERT_FALSE(answersUntilFinal(*owner).empty());
    auto other = client({step("send", "message", loaderMessage(loadItems(countingId(), true), "w")), step("recvUntil"),
                         step("send", "message", loaderMessage(referring("INVALIDATE_MODIFICATION_WATCHER", "nothing"), "d0")),
                         step("send", "message", loaderMessage(referring("INVALIDATE_MODIFICATION_WATCHER", "w"), "d1")),
                         untilMark()});
    ASSERT_FALSE(answersUntilFinal(*other).empty());
    // The other session dropped "w" once, and its earlier message naming "nothing" matched no
    // watcher. Had the owner's watcher gone as well, the count would reach 2 and the next check
    // would find none.
    ASSERT_TRUE(waitUntil([&] { return counting.deletions() == 1; }, 30000));
    EXPECT_EQ(1u, counting.watcherCount());

    // Only the owner's watcher is left to fire; a mark sent after it shows the other got nothing.
    counting.fireWatchers();
    const std::vector<RecordingDelegate::Event> sessions = authenticator->eventsOf("connected");
    ASSERT_EQ(2u, sessions.size());
    Json::Value mark(Json::objectValue);
    mark["type"] = "MARK";
    // Without this mark the test could only wait to see that no invalidation comes. As the next
    // message the client gets, it proves that at once.
    server->sendMessage(sessions[1].sessionId, Vantrell::Halvern::Quennet::Message("urn:test", mark));
    const Json::Value next = other->until("message");
    ASSERT_FALSE(next.isNull());
    EXPECT_EQ("urn:test", next["namespace"].asString());
    const Json::Value invalidated = owner->until("message");
    ASSERT_FALSE(invalidated.isNull());
    EXPECT_EQ("w", invalidated["replyId"].asString());
    EXPECT_EQ(parseJson("{\"type\":\"INVALIDATE_RESULT\"}"), parseJson(invalidated["payload"].asString()));

    // The owner drops its own.
    ASSERT_TRUE(waitUntil([&] { return counting.deletions() == 2; }, 30000));
    EXPECT_EQ(0u, counting.watcherCount());
    server->sendMessage(sessions[0].sessionId, Vantrell::Halvern::Quennet::Message("urn:test", mark));
    EXPECT_FALSE(owner->until("message").isNull());
}

TEST_F(ItemLoaderQuennet, ARepeatedIdCancelsTheRunningLoad)
{
    CountingLoader& counting = registerLoader();
    counting.children = 100;
    // Only the first load stops here. The repeat cancels it, and as that cancellation stays
    // counted, the second load passes the same point and runs to its end.
    counting.holdAfter = 50;

    // The repeat goes out once the first piece of the load has come (so the load runs), while
    // the load waits for a cancel.
    Json::Value firstPiece = step("recvUntil", "namespace", LOADER_NAMESPACE);
    firstPiece["timeout"] = 60;
    auto reader = client({step("send", "message", loaderMessage(loadItems(countingId()), "r")), firstPiece,
                          step("send", "message", loaderMessage(loadItems(countingId()), "r")),
                          step("recvUntil", "timeout", 60), step("recvUntil", "timeout", 60),
                          step("recv", "timeout", 1)});
    // Called twice because each call ends at a final result and two loads are answered under one
    // id.
    std::vector<Json::Value> answers = answersUntilFinal(*reader);
    const std::vector<Json::Value> more = answersUntilFinal(*reader);
    answers.insert(answers.end(), more.begin(), more.end());
    int finals = 0;
    int items = 0;
    int lastChild = 0;
    size_t children = 0;
    for (const Json::Value& answer : answers)
    {
        EXPECT_EQ("r", answer["replyId"].asString());
        finals += answer["json"]["final"].asBool();
        items += answer["json"].isMember("item");
        children += answer["json"]["children"].size();
        // Child 99 is added only by a load that runs to its end, so the sum counts complete loads.
        for (const Json::Value& child : answer["json"]["children"])
            lastChild += ItemId::deserialize(child["itemId"].asString()).properties().get("n", Value()).intValue() == 99;
    }
    // The first load ends early and the second one in full, each with its own final result.
    EXPECT_EQ(2, finals);
    EXPECT_EQ(2, items);
    EXPECT_EQ(1, lastChild);
    EXPECT_GE(children, 100u);
    // At most 51 children from the cancelled load, 0 to 49 and perhaps 50, plus the full 100 of
    // the second.
    EXPECT_LE(children, 151u);
    EXPECT_EQ(1, counting.cancels());
    EXPECT_EQ(2u, counting.loadedIds().size());
    EXPECT_EQ("timeout", reader->until("timeout", 30000)["event"].asString());
}

TEST_F(ItemLoaderQuennet, ARunCancelledOrReplacedBeforeItStartsIsSkipped)
{
    // Called straight from here, so the messages arrive in this order; answers go to a client.
    std::unique_ptr<ItemLoaderQuennetHandler> handler(new ItemLoaderQuennetHandler(*server));
    CountingLoader& counting = registerLoader();
    counting.children = 1;
    counting.delayMs = 0;
    // Each load waits before its only child and so keeps its thread until release().
    counting.holdAfter = 0;
    auto reader = client({step("recv"), untilMark()});
    ASSERT_TRUE(authenticator->waitFor("connected", 1));
    const String sessionId = authenticator->eventsOf("connected")[0].sessionId;
    // Passes a message directly to the handler created above, as if the connected client had sent
    // it. The calls run one after another on this thread, which a client's connection could not
    // guarantee relative to the checks in between.
    auto receive = [&](const Json::Value& payload, const std::string& id) {
        Vantrell::Halvern::Quennet::Message message(LOADER_NAMESPACE, payload);
        message.messageId = id;
        handler->onMessageReceived(sessionId, message);
    };

    // Every thread of the pool held by a load, so what follows waits in the queue.
    const int poolSize = 32;
    for (int i = 0; i < poolSize; ++i)
        receive(loadItems(countingId()), "held-" + std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return counting.loading == poolSize; }, 30000));
    receive(loadItems(countingId()), "cancelled");
    receive(referring("CANCEL_ITEM_LOAD", "cancelled"), "c");
    receive(loadItems(countingId()), "repeated");
    // The second request replaces the first while both are still queued, so just one of them may
    // load and answer.
    receive(loadItems(countingId()), "repeated");
    EXPECT_EQ(0, counting.cancels()); // nothing had started to cancel
    counting.release();

    // Queued runs start in order: once the repeated id loads, every run has started.
    ASSERT_TRUE(waitUntil([&] { return counting.loadedIds().size() >= poolSize + 1u; }, 30000));
    // The counting below relies on this step: the handler must be done with its runs before the
    // mark is sent, so that no answer can follow it.
    handler.reset();
    Json::Value mark(Json::objectValue);
    mark["type"] = "MARK";
    server->sendMessage(sessionId, Vantrell::Halvern::Quennet::Message("urn:test", mark));
    std::map<std::string, int> finals;
    std::map<std::string, int> items;
    for (;;)
    {
        const Json::Value event = reader->until("message", 60000);
        ASSERT_FALSE(event.isNull());
        if (event["namespace"].asString() == "urn:test")
            break;
        if (event["namespace"].asString() != LOADER_NAMESPACE)
            continue;
        const Json::Value json = parseJson(event["payload"].asString());
        // Indexing creates the entry for any reply id that is seen, even when the message is not
        // final. A missing entry therefore means that no message at all came for that id.
        finals[event["replyId"].asString()] += json["final"].asBool();
        items[event["replyId"].asString()] += json.isMember("item");
    }
    // Looks for the entry itself and not its value: a load cancelled in the queue gets no answer,
    // not even a final one.
    EXPECT_EQ(0u, finals.count("cancelled"));
    EXPECT_EQ(1, finals["repeated"]);
    EXPECT_EQ(1, items["repeated"]);
    for (int i = 0; i < poolSize; ++i)
        EXPECT_EQ(1, finals["held-" + std::to_string(i)]) << i;
    // The 32 held loads and one "repeated" make 33. Neither the cancelled run nor the replaced one
    // reached the loader.
    EXPECT_EQ(poolSize + 1u, counting.loadedIds().size());
}
