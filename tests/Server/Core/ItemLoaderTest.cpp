/*
 * Checks how ItemLoader picks a loader for an item id, how LoadSettings reads a flag, and how
 * SimpleLoadResult gathers what a load delivers. The loader registry is static and shared by all
 * tests in the process, so the registry tests use a fixture that removes its loaders afterwards.
 * Their NamedLoader answers paths with its own name, which lets a test see from the path which
 * loader was chosen. In a load, the item, the children and the tag flow into the result, while the
 * watcher goes to the loader and is deleted through it.
 */
#include "Server/Core/ItemLoader.h"

#include "Server/Core/Item.h"
#include "Server/Core/ItemDownloadRequestHandler.h"
#include "Server/Core/SimpleLoadResult.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::SimpleLoadResult;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Network::ItemDownloadRequestHandler;

namespace {

// Handles the ids of its loader id and answers paths with its own name; a load delivers the
// item and one child per "children" count and keeps the watcher until it is deleted.
class NamedLoader : public ItemLoader
{
public:
    NamedLoader(const std::string& loaderId, const std::string& name)
        : _loaderId(loaderId)
        , _name(name)
    {
    }

    bool canHandle(const ItemId& itemId) const override { return itemId.loaderId == _loaderId; }

    void load(const ItemId& itemId, const LoadSettings& settings, LoadResult& result,
              ModificationWatcher* watcher) override
    {
        Item::Ptr item(new Item);
        item->itemId = itemId;
        result.setResultItem(item);
        // Without the flag neither the expected count nor a child is delivered; the item and the
        // tag come in both cases.
        if (settings.hasFlag(PROP_LOAD_CHILDREN))
        {
            const int count = itemId.property("children", Value()).intValue();
            result.setExpectedChildrenCount(count);
            // Asking active() before each child lets a result that is no longer active end the
            // load early.
            for (int i = 0; i < count && result.active(); ++i)
                result.addChildItem(Item::Ptr(new Item));
        }
        result.setProperty(PROP_CHILDREN_TAG, Value(_name));
        watched = watcher;
    }

    void deleteModificationWatcher(ModificationWatcher* watcher) override
    {
        // The pointer is cleared only if it names this watcher, so it does not dangle after the
        // delete and a newer watcher stays recorded.
        if (watcher == watched)
            watched = nullptr;
        delete watcher;
    }

    String itemPath(const ItemId&) const override { return _name; }
    void cancelLoad(const ItemId&) override {}

    // Holds the watcher of the latest load; a second load overwrites it without deleting the
    // earlier one.
    ModificationWatcher* watched = nullptr;

private:
    const std::string _loaderId;
    const std::string _name;
};

// Invalidations are counted in the object and can be read only while it lives. Deletions are
// counted outside it, because that number is needed after the destructor has run.
class CountingWatcher : public ItemLoader::ModificationWatcher
{
public:
    explicit CountingWatcher(std::atomic<int>& deleted)
        : _deleted(deleted)
    {
    }
    ~CountingWatcher() override { ++_deleted; }
    void invalidateResult() override { ++invalidations; }

    int invalidations = 0;

private:
    // Refers to the test's counter, which must outlive the watcher.
    std::atomic<int>& _deleted;
};

// Registers its loaders in order and takes them out again, so each test starts and ends with
// the registry as it found it (empty).
class ItemLoaderRegistry : public ::testing::Test
{
protected:
    // Also runs after a failed assertion. A loader that a test has already unregistered is passed
    // in a second time here, so unregisterLoader has to accept that.
    void TearDown() override
    {
        for (const ItemLoader::Ptr& loader : registered)
            ItemLoader::unregisterLoader(loader);
    }

    // Returns the concrete type because tests read watched, which an ItemLoader pointer does not
    // offer.
    AutoPtr<NamedLoader> add(const std::string& loaderId, const std::string& name)
    {
        AutoPtr<NamedLoader> loader(new NamedLoader(loaderId, name));
        ItemLoader::registerLoader(ItemLoader::Ptr(loader));
        registered.push_back(ItemLoader::Ptr(loader));
        return loader;
    }

    // In registration order, so registered[1] is the second loader added.
    std::vector<ItemLoader::Ptr> registered;
};

// Puts a space after each name, the last one included; an empty list gives an empty string.
std::string names(const Vantrell::Foundation::List<ItemLoader::Ptr>& loaders)
{
    std::string text;
    for (const ItemLoader::Ptr& loader : loaders)
        text += loader->itemPath(ItemId()).str() + " ";
    return text;
}

} // namespace

TEST_F(ItemLoaderRegistry, WithoutALoaderNothingAnswers)
{
    // Stops here if another test left a loader behind, since the checks below would then mean
    // nothing.
    ASSERT_TRUE(ItemLoader::loaders().empty());
    ItemId itemId("FileSystemLoader", "S");
    itemId.setProperty("Share", Value("s"));
    EXPECT_FALSE(ItemLoader::loaderForId(itemId));
    EXPECT_EQ("", ItemLoader::pathForId(itemId));
    EXPECT_FALSE(ItemLoader::loaderForId(ItemId()));
}

TEST_F(ItemLoaderRegistry, AsksLoadersInRegistrationOrder)
{
    add("b", "second-b");
    add("a", "first-a");
    add("a", "later-a");
    EXPECT_EQ("second-b first-a later-a ", names(ItemLoader::loaders()));

    // Registering again changes neither the order nor the count.
    ItemLoader::registerLoader(registered.front());
    EXPECT_EQ("second-b first-a later-a ", names(ItemLoader::loaders()));

    // Two loaders accept "a". The first in order, second-b, refuses it, first-a accepts, and
    // later-a must not win.
    EXPECT_EQ("first-a", ItemLoader::pathForId(ItemId("a", "S")));
    EXPECT_EQ(registered[1], ItemLoader::loaderForId(ItemId("a", "S")));
    EXPECT_EQ("second-b", ItemLoader::pathForId(ItemId("b", "S")));
    EXPECT_EQ("", ItemLoader::pathForId(ItemId("c", "S")));

    // Index 1 is first-a; once it is gone, later-a is the first to accept "a".
    ItemLoader::unregisterLoader(registered[1]);
    EXPECT_EQ("later-a", ItemLoader::pathForId(ItemId("a", "S")));
}

TEST_F(ItemLoaderRegistry, SynchronousLoadCollectsWhatTheLoaderDelivers)
{
    AutoPtr<NamedLoader> loader = add("a", "first-a");
    ItemId itemId("a", "S");
    itemId.setProperty("children", Value(3));
    ItemLoader::LoadSettings settings;
    settings.properties[ItemLoader::PROP_LOAD_CHILDREN] = Value(true);

    std::atomic<int> deleted{0};
    // Created with plain new because the loader deletes it later in deleteModificationWatcher.
    CountingWatcher* watcher = new CountingWatcher(deleted);
    SimpleLoadResult result;
    // The load has finished when this call returns, so the result can be read without waiting.
    ItemLoader::loaderForId(itemId)->load(itemId, settings, result, watcher);

    ASSERT_TRUE(result.resultItem);
    EXPECT_EQ(itemId, result.resultItem->itemId);
    EXPECT_EQ(3u, result.children.size());
    EXPECT_EQ(Value("first-a"), result.properties.get(ItemLoader::PROP_CHILDREN_TAG, Value()));

    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_EQ(watcher, loader->watched);
    loader->watched->invalidateResult();
    EXPECT_EQ(1, watcher->invalidations);
    // From here on watcher points to a deleted object; only the outside counter may be read.
    loader->deleteModificationWatcher(watcher);
    EXPECT_EQ(1, deleted.load());
    EXPECT_EQ(nullptr, loader->watched);
}

TEST(LoadSettings, OnlyABoolTrueIsAFlag)
{
    struct Case
    {
        const char* label;
        Value value;
        bool present;
        bool flag;
    };
    // A number 1 and the text "true" do not count as set: the value must be a bool. "empty" stores
    // a Value without content, while "missing" stores no entry.
    for (const Case& c : {Case{"bool true", Value(true), true, true}, Case{"bool false", Value(false), true, false},
                          Case{"number 1", Value(1), true, false}, Case{"text true", Value("true"), true, false},
                          Case{"empty", Value(), true, false}, Case{"missing", Value(), false, false}})
    {
        ItemLoader::LoadSettings settings;
        if (c.present)
            settings.properties[ItemLoader::PROP_LOAD_CHILDREN] = c.value;
        // A true value under another name must not be mistaken for the flag.
        settings.properties["Other"] = Value(true);
        // Asks by literal text, so the "bool true" case also pins the text of PROP_LOAD_CHILDREN.
        EXPECT_EQ(c.flag, settings.hasFlag("LoadChildren")) << c.label;
    }
}

TEST(SimpleLoadResult, HurriesUpOnlyAfterOneSecond)
{
    SimpleLoadResult result;
    EXPECT_TRUE(result.active());
    EXPECT_FALSE(result.hurryUp());

    // The clock is the start time the result keeps: move it back instead of sleeping.
    result.startTime = Poco::Timestamp() - 900000;
    // Poco timestamps count microseconds, so the load appears to be 0.9 s old, leaving about 0.1 s
    // for this check to run.
    EXPECT_FALSE(result.hurryUp());
    // Now 1.1 s old, just past the limit.
    result.startTime = Poco::Timestamp() - 1100000;
    EXPECT_TRUE(result.hurryUp());
    // Being asked to hurry does not end the load; the result still accepts data.
    EXPECT_TRUE(result.active());
}

TEST(SimpleLoadResult, KeepsTheFirstResultItem)
{
    SimpleLoadResult result;
    Item::Ptr first(new Item);
    first->itemClass = "first";
    result.setResultItem(first);

    Item::Ptr second(new Item);
    second->itemClass = "second";
    // Written out instead of using EXPECT_THROW so that the message can be compared too.
    try
    {
        result.setResultItem(second);
        FAIL() << "a second result item was taken";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ("Result item can only be set once", e.message());
    }
    // The refused call must leave the first item in place.
    EXPECT_EQ(first, result.resultItem);
}

TEST(SimpleLoadResult, KeepsChildrenInOrderAndTheLastValueOfAProperty)
{
    SimpleLoadResult result;
    Item::Ptr a(new Item);
    Item::Ptr b(new Item);
    // Five are announced but three are added: the announced count neither pads nor limits the
    // list.
    result.setExpectedChildrenCount(5);
    result.addChildItem(a);
    // A null child is kept as an entry, so the list has three elements and the middle one is null.
    result.addChildItem(Item::Ptr());
    result.addChildItem(b);
    ASSERT_EQ(3u, result.children.size());
    auto it = result.children.begin();
    EXPECT_EQ(a, *it++);
    EXPECT_FALSE(*it++);
    EXPECT_EQ(b, *it);

    result.setProperty("ChildrenTag", Value("one"));
    result.setProperty("ChildrenTag", Value("two"));
    // The second call replaces the value under the same name instead of adding an entry.
    EXPECT_EQ(1u, result.properties.size());
    EXPECT_EQ(Value("two"), result.properties.get("ChildrenTag", Value()));
    EXPECT_FALSE(result.resultItem);
}

TEST(ItemDownloadRequestHandler, NoItemHasBeenDownloadedYet)
{
    ItemId itemId("FileSystemLoader", "S");
    itemId.setProperty("Share", Value("s"));
    // The answer is no both for a filled id with a client name and for an empty id with an empty
    // name.
    EXPECT_FALSE(ItemDownloadRequestHandler::itemHasBeenDownloaded("client", itemId));
    EXPECT_FALSE(ItemDownloadRequestHandler::itemHasBeenDownloaded("", ItemId()));
}
