// The file-system loader over folder shares made by the test: the items of files and folders,
// item paths that must stay inside their share, files tags checked against a Python reference,
// merged shares, media-information policies, snapshots and what the conversion service adds.
#include "ConversionTestSupport.h"

#include "Server/Core/ConversionService.h"
#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ShareManager.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::FileInfo;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::ConversionService;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::MediaInfoStore;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Model::Value;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

// What a load delivered, with the expected count and a hurry-up switch.
class RecordingResult : public ItemLoader::LoadResult
{
public:
    // No load here is ever reported as given up, so the loader has no cause to stop early on that
    // account.
    bool active() const override { return true; }
    // False unless a test sets the flag. The load() helper makes its own result, so a test that
    // wants a hurried load passes its own to the loader.
    bool hurryUp() const override { return hurry; }
    void setResultItem(const Item::Ptr& item) override { resultItem = item; }
    // Stays at -1 until the loader announces a count, which lets tests tell "nothing announced"
    // from an announced 0.
    void setExpectedChildrenCount(int count) override { expectedCount = count; }
    // Kept in order of arrival, because the merge test compares the delivery order and not just
    // the set of names.
    void addChildItem(const Item::Ptr& item) override { children.push_back(item); }
    // A key set twice keeps its last value.
    void setProperty(const String& key, const Value& value) override { properties[key.str()] = value; }

    // The loader reports a failure as the property "ErrorMessage". Without one the lookup gives an
    // empty Value, which reads as "", so comparing with "" checks that no message came.
    std::string error() const { return property("ErrorMessage").string().str(); }
    Value property(const std::string& key) const
    {
        // find instead of operator[], which would insert an entry for a missing key and cannot be
        // used in a const method.
        const auto found = properties.find(key);
        return found == properties.end() ? Value() : found->second;
    }
    // Names in delivery order. Callers that do not care about the order sort the list themselves.
    std::vector<std::string> childNames() const
    {
        std::vector<std::string> names;
        for (const Item::Ptr& child : children)
            names.push_back(child->property("Name", Value()).string().str());
        return names;
    }
    // The first child of that name, or a null pointer when none was delivered. Tests use the null
    // to prove an item was left out, so check the result before following it.
    Item::Ptr child(const std::string& name) const
    {
        for (const Item::Ptr& child : children)
            if (child->property("Name", Value()).string() == name)
                return child;
        return Item::Ptr();
    }

    bool hurry = false;
    Item::Ptr resultItem;
    int expectedCount = -1;
    std::vector<Item::Ptr> children;
    std::map<std::string, Value> properties;
};

// A conversion service that is writing one file and remembers where another came from.
class KnownConversions : public ConversionService::Implementation
{
public:
    ConversionService::InitResponse initConversion(const ConversionService::InitRequest&) override
    {
        return ConversionService::InitResponse();
    }
    void stopConversion(const ItemId&, bool) override {}
    void pause() override {}
    void resume() override {}
    void reorder(const Vantrell::Foundation::List<ItemId>&) override {}
    bool isBeingConverted(const ItemId& itemId) override
    {
        // Runs before the answer, on the thread that asks and in the middle of its call. The lock
        // test uses this to look at the loader while it is listing.
        if (onIsBeingConverted)
            onIsBeingConverted();
        return itemId == current;
    }
    bool isInConversionQueue(const ItemId&) override { return false; }
    ConversionService::ConversionState conversionState() override { return ConversionService::ConversionState(); }
    // Ids without a known origin are left out of the map instead of being given an empty entry, so
    // asking for a.mkv and done.mp4 together returns one pair, for done.mp4.
    Vantrell::Foundation::Map<ItemId, ConversionService::OriginalItemInfo>
    getOriginalItemInfo(const Vantrell::Foundation::Set<ItemId>& targetItemIds) override
    {
        Vantrell::Foundation::Map<ItemId, ConversionService::OriginalItemInfo> known;
        for (const ItemId& itemId : targetItemIds)
            if (itemId == converted)
                known[itemId] = original;
        return known;
    }

    // Optional. When empty, isBeingConverted just compares ids.
    std::function<void()> onIsBeingConverted;
    // A default id unless a test sets it, so share files then do not count as being converted.
    ItemId current;
    ItemId converted;
    ConversionService::OriginalItemInfo original;
};

// Replaces an existing file. The temporary stream is destroyed at the end of the statement, so the
// content is on file before the next command or listing looks at it.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Drops trailing blanks and newlines so command output can be compared as text: "4096\n" becomes
// "4096", and output of nothing but blanks becomes "".
std::string trimmed(const std::string& text)
{
    const std::string::size_type end = text.find_last_not_of(" \n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// As a std::string the image data can be compared and written whole, zero bytes included.
std::string bytesOf(const Value& value)
{
    const Vantrell::Foundation::Vector<unsigned char>& bytes = value.buffer().data();
    return std::string(bytes.begin(), bytes.end());
}

// Binary, so the bytes match what is stored later. A file that cannot be opened reads as "".
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One second of tiny H.264 in Matroska, made once.
std::string tinyVideo()
{
    return PelloroTest::mediaFixture("loader-tiny.mkv", "-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v libx264 "
                                                        "-preset ultrafast -pix_fmt yuv420p");
}

// ASSERT_EQ needs a function returning void, and a failure leaves this helper while the calling
// test goes on. The copy gets the current time, so a test that wants a fixed time must touch the
// file afterwards.
void copyVideo(const std::string& path)
{
    ASSERT_EQ(runCommand("cp " + shellQuote(tinyVideo()) + " " + shellQuote(path)).exitCode, 0);
}

// Builds the request a client would send. accessGranted is left as LoadSettings sets it, and the
// one test that needs it changes it on the returned object.
ItemLoader::LoadSettings settings(std::initializer_list<std::pair<const char*, Value>> properties,
                                  const std::string& userId = std::string())
{
    ItemLoader::LoadSettings result;
    for (const auto& property : properties)
        result.properties[property.first] = property.second;
    result.userId = userId;
    return result;
}

// Python's own reading of the folder: the files tag as the loader should compute it, with
// modification times at the file-information provider's millisecond resolution.
std::string pythonFilesTag(const std::string& folder)
{
    // All extensions travel as one argument and are split at blanks in the script. They come from
    // the loader's own list, so the two sides cannot disagree about what counts as a video.
    std::string extensions;
    for (const String& extension : FileSystemLoader::supportedVideoExtensions())
        extensions += extension.str() + " ";
    // Hashes name bytes, size and time of each folder and video, in name order, both numbers as
    // little-endian 64-bit integers. The time is cut to milliseconds but written in microseconds:
    // 1620284889123456789 ns // 1000000 * 1000 gives 1620284889123000. Hidden videos take part,
    // since ".hidden.mkv" also ends in mkv. The digest is printed without a newline so it compares
    // directly.
    const char* script = "import hashlib, os, struct, sys\n"
                         "videos = set(sys.argv[2].split())\n"
                         "entries = []\n"
                         "for e in os.scandir(sys.argv[1]):\n"
                         "    st = e.stat()\n"
                         "    ext = e.name.rsplit('.', 1)[1].lower() if '.' in e.name else ''\n"
                         "    if e.is_dir() or ext in videos:\n"
                         "        entries.append((os.fsencode(e.name), st.st_size, st.st_mtime_ns // 1000000 * 1000))\n"
                         "h = hashlib.sha1()\n"
                         "for name, size, mtime in sorted(entries):\n"
                         "    h.update(name + struct.pack('<qq', size, mtime))\n"
                         "print(h.hexdigest(), end='')\n";
    return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(folder) + " " +
                      shellQuote(extensions))
        .output;
}

// Gives each test its own folder, loader and shares. Loader registration, share list and
// conversion service are global to the program, so whatever a test adds there has to be undone in
// TearDown or the next test would see it.
class FileSystemItems : public ::testing::Test
{
protected:
    // Runs once before the first test. The folder is static because the global stores keep using
    // it after a single test, or the whole suite, has ended.
    static void SetUpTestSuite()
    {
        // Stores (media information, blacklist) live in one data folder for the whole program.
        static TempDir data;
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, data.path() + "/");
        ConversionTest::ensureEngine();
    }

    void SetUp() override
    {
        PELLORO_REQUIRE_MEDIA_TOOLS();
        // Registered so that ItemLoader::pathForId can find it. The load() helper calls this same
        // object directly and does not depend on the registration.
        loader = new FileSystemLoader;
        ItemLoader::registerLoader(loader);
    }

    void TearDown() override
    {
        // Shares go by the ids noted in addShare. A share added to the manager by other means
        // would stay behind for later tests.
        for (const std::string& shareId : shares)
            ShareManager::instance().removeShare(shareId);
        ItemLoader::unregisterLoader(loader);
        // Called after every test, also after those that installed no conversion service.
        ConversionService::instance().shutDown();
    }

    // No allowed users means everyone may use the share: "bob" and the empty default user both get
    // in. A share that is not browsable stays out of the top-level list but is still counted
    // there.
    std::string addShare(const std::string& shareId, const std::string& name, const std::string& folder,
                         std::set<std::string> allowedUsers = {}, bool browsable = true)
    {
        Vantrell::Foundation::Set<String> allowed;
        for (const std::string& user : allowedUsers)
            allowed->insert(user);
        ShareManager::instance().addShare(new FolderShare(shareId, name, folder, browsable, allowed));
        // Noted for TearDown. The fixture keeps the id and not the share object.
        shares.push_back(shareId);
        return shareId;
    }

    // a.mkv and b.MP4 (videos), .hidden.mkv, notes.txt and sub/ in a folder of their own.
    std::string makeFixtureFolder(const std::string& name)
    {
        // Tests may make more folders next to this one below dir, as the sibling "share-old" does,
        // without them being part of the share.
        const std::string folder = dir.file(name);
        ::mkdir(folder.c_str(), 0755);
        // The three videos hold the same bytes and differ in name: a plain one, one with an
        // upper-case extension to show that case is ignored, and one hidden by its leading dot.
        copyVideo(folder + "/a.mkv");
        copyVideo(folder + "/b.MP4");
        copyVideo(folder + "/.hidden.mkv");
        writeFile(folder + "/notes.txt", "not a video");
        ::mkdir((folder + "/sub").c_str(), 0755);
        // Times below the provider's millisecond resolution show how it rounds.
        runCommand("touch -m -d '2021-05-06 07:08:09.123456789 UTC' " + shellQuote(folder + "/a.mkv"));
        return folder;
    }

    // The result is read as soon as load returns, so the loader has to deliver everything before
    // returning. No modification watcher is passed.
    RecordingResult load(const ItemId& itemId, const ItemLoader::LoadSettings& loadSettings)
    {
        RecordingResult result;
        loader->load(itemId, loadSettings, result, nullptr);
        return result;
    }

    // Declared first and so destroyed last: the folder is removed after the loader reference and
    // the share ids are gone.
    TempDir dir;
    AutoPtr<FileSystemLoader> loader;
    std::vector<std::string> shares;
};

// Follows a client through three requests: the first listing hands out a tag, the second sends it
// back, and single files are then asked for by id.
TEST_F(FileSystemItems, ShareListsVideosAndFoldersWithATagPythonAgreesWith)
{
    const std::string folder = makeFixtureFolder("share");
    addShare("S1", "Films", folder);

    // An empty relative path stands for the share's own folder.
    const RecordingResult result =
        load(FileSystemLoader::createItemId("S1", ""), settings({{"LoadChildren", Value(true)}}));
    EXPECT_EQ(result.error(), "");
    ASSERT_TRUE(result.resultItem);
    EXPECT_EQ(result.resultItem->itemClass, "FileSystemLoader:Folder");
    EXPECT_EQ(result.resultItem->property("Name", Value()).string(), "Films");

    // Sorted because the listing arrives in the provider's order, which this test does not pin
    // down.
    std::vector<std::string> names = result.childNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.mkv", "b.MP4", "sub"}));
    // a.mkv, b.MP4, .hidden.mkv and sub make four. notes.txt is neither video nor folder and is
    // left out of the count as well.
    EXPECT_EQ(result.expectedCount, 4); // the hidden video is counted, not delivered

    for (const char* name : {"a.mkv", "b.MP4", "sub"})
    {
        SCOPED_TRACE(name);
        const Item::Ptr child = result.child(name);
        ASSERT_TRUE(child);
        const std::string path = folder + "/" + name;
        EXPECT_EQ(child->itemClass, std::string(name) == "sub" ? "FileSystemLoader:Folder" : "FileSystemLoader:VideoFile");
        EXPECT_EQ(child->itemId, FileSystemLoader::createItemId("S1", name));
        // The cast to a whole number gives text without decimals, as stat prints it. Folders are
        // held to this too: sub must carry the size stat reports for it.
        EXPECT_EQ(std::to_string(static_cast<long long>(child->property("Size", Value()).number())),
                  trimmed(runCommand("stat -c %s " + shellQuote(path)).output));
        // The node's time as stat prints it, in the provider's whole milliseconds.
        const std::string stamp = trimmed(runCommand("stat -c %.9Y " + shellQuote(path)).output);
        // For a.mkv the stamp is "1620284889.123456789", with the dot at 10 and a length of 20.
        // The assertion on nine decimals protects the substr below, which takes "1620284889" and
        // "123" and appends "000" to get microseconds.
        const std::string::size_type dot = stamp.find('.');
        ASSERT_EQ(stamp.size(), dot + 10) << stamp;
        EXPECT_EQ(std::to_string(child->property("LastModified", Value()).timestamp().epochMicroseconds()),
                  stamp.substr(0, dot) + stamp.substr(dot + 1, 3) + "000");
        EXPECT_EQ(child->property("NameSort", Value()).type(), Value::eTypeString);
    }
    // A fixed number, independent of stat: 1620284889 s and .123456789 s kept to 123 ms.
    EXPECT_EQ(result.child("a.mkv")->property("LastModified", Value()).timestamp().epochMicroseconds(),
              1620284889123000LL);

    const std::string tag = result.property("ChildrenTag").string().str();
    EXPECT_EQ(tag, pythonFilesTag(folder));
    // SHA-1 gives 20 bytes, written as 40 hex digits. A merged listing carries 80.
    EXPECT_EQ(tag.size(), 40u);

    // The same tag back: nothing is sent again.
    const RecordingResult again = load(FileSystemLoader::createItemId("S1", ""),
                                       settings({{"LoadChildren", Value(true)}, {"ChildrenTag", Value(tag)}}));
    // With an unchanged tag the loader sets the flag and repeats the tag, but sends no children
    // and announces no count, hence the -1. The folder's own item still arrives.
    EXPECT_TRUE(again.property("ChildrenNotModified").boolean());
    EXPECT_EQ(again.property("ChildrenTag").string(), tag);
    EXPECT_TRUE(again.children.empty());
    EXPECT_EQ(again.expectedCount, -1);
    EXPECT_TRUE(again.resultItem);

    // By identifier: the hidden video loads, the text file does not.
    const RecordingResult hidden = load(FileSystemLoader::createItemId("S1", ".hidden.mkv"), settings({}));
    // Being hidden keeps a file out of listings. It does not stop a client that already has its
    // id.
    ASSERT_TRUE(hidden.resultItem) << hidden.error();
    EXPECT_EQ(hidden.resultItem->property("Name", Value()).string(), ".hidden.mkv");
    EXPECT_EQ(hidden.resultItem->itemClass, "FileSystemLoader:VideoFile");
    EXPECT_EQ(load(FileSystemLoader::createItemId("S1", "notes.txt"), settings({})).error(),
              "File or folder not found.");
    // The error comes without an item, so a client cannot mistake a refused file for a loaded one.
    EXPECT_FALSE(load(FileSystemLoader::createItemId("S1", "notes.txt"), settings({})).resultItem);
}

// Changes one thing at a time and compares with the tag before it. Python recomputes the tag at
// several steps, so a change that merely produces a different wrong value would also be noticed.
TEST_F(FileSystemItems, TagsFollowVideosAndFoldersOnly)
{
    const std::string folder = makeFixtureFolder("share");
    // Asks the provider anew on each call, so every change made on disk in between has to show.
    auto tagNow = [&] {
        return FileSystemLoader::getFilesTag(FileInfoProvider::instance().fileInfoForDirectoryItems(folder, 3, false));
    };
    const String before = tagNow();
    EXPECT_EQ(before.str(), pythonFilesTag(folder));

    // Listing order does not matter.
    Vantrell::Foundation::List<FileInfo> reversed = FileInfoProvider::instance().fileInfoForDirectoryItems(folder, 3, false);
    reversed->reverse();
    EXPECT_EQ(FileSystemLoader::getFilesTag(reversed), before);

    // The new file also changes the folder's own modification time. The tag must not follow that,
    // because it covers the entries and not the folder that holds them.
    writeFile(folder + "/more notes.txt", "x");
    EXPECT_EQ(tagNow(), before);

    // The size stays the same here, so the time alone must change the tag.
    runCommand("touch -m -d '2022-01-01 00:00:00.5 UTC' " + shellQuote(folder + "/b.MP4"));
    const String touched = tagNow();
    EXPECT_NE(touched, before);
    EXPECT_EQ(touched.str(), pythonFilesTag(folder));

    // Seven bytes that are no video at all. The entry still counts, because the tag goes by
    // extension, size and time and never opens the file.
    writeFile(folder + "/a.mkv", "shorter");
    runCommand("touch -m -d '2022-01-01 00:00:00.5 UTC' " + shellQuote(folder + "/a.mkv"));
    const String resized = tagNow();
    EXPECT_NE(resized, touched);

    ::mkdir((folder + "/new folder").c_str(), 0755);
    // An empty folder is enough to change the tag, as folders count whatever they hold.
    EXPECT_NE(tagNow(), resized);
    EXPECT_EQ(tagNow().str(), pythonFilesTag(folder));

    // No qualifying entry: the digest of nothing.
    EXPECT_EQ(FileSystemLoader::getFilesTag(Vantrell::Foundation::List<FileInfo>()),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Each path is checked three ways: through the registered loader, through getItemPath with a given
// root, and by really loading it. A path that resolves may still name nothing on disk.
TEST_F(FileSystemItems, RelativePathsStayInsideTheShare)
{
    const std::string folder = makeFixtureFolder("share");
    ::mkdir((folder + "/~").c_str(), 0755);
    copyVideo(folder + "/~/tilde.mkv");
    addShare("S1", "Films", folder);
    // Expected paths are built on this form with the slash, while getItemPath below gets the
    // folder without one and must add it.
    const std::string share = folder + "/";

    struct Case
    {
        const char* relativePath;
        const char* path; // "" for none
        // Kept apart from path: "a/../b" resolves to "b" inside the share, but no such file
        // exists, so it has a path and does not load.
        bool loads;
    };
    // Paths are resolved as text: "a/../b" becomes "b" although there is no "a". Leaving the share
    // is refused even when the path comes back, as in "sub/../../share/a.mkv", which would name a
    // real file. "a/.." is refused too, although "" for the same folder is allowed. "./sub//"
    // shrinks to "sub/" and keeps one slash, and "C:/x.mkv" is an ordinary name below the share.
    for (const Case& c : {Case{"a/../../x", "", false}, Case{"..", "", false}, Case{"/etc/", "", false},
                          Case{"../../etc/passwd", "", false}, Case{"sub/../../share/a.mkv", "", false},
                          Case{"a/..", "", false}, Case{"/a.mkv", "", false}, Case{"a/../b", "b", false},
                          Case{"sub/../a.mkv", "a.mkv", true}, Case{"./sub//", "sub/", true}, Case{"", "", true},
                          Case{"~/tilde.mkv", "~/tilde.mkv", true}, Case{"C:/x.mkv", "C:/x.mkv", false}})
    {
        SCOPED_TRACE(c.relativePath);
        const ItemId itemId = FileSystemLoader::createItemId("S1", c.relativePath);
        // The empty relative path is tested first, because its path column is "" as well and would
        // otherwise be read as "refused". So "" expects the share folder, ".." expects "", and
        // "sub/../a.mkv" expects share + "a.mkv".
        const std::string expected = std::string(c.relativePath).empty() ? share
                                     : std::string(c.path).empty()       ? ""
                                                                         : share + c.path;
        EXPECT_EQ(ItemLoader::pathForId(itemId).str(), expected);
        EXPECT_EQ(FileSystemLoader::getItemPath(String(folder), itemId).str(), expected);
        const RecordingResult result = load(itemId, settings({}));
        if (c.loads)
            EXPECT_TRUE(result.resultItem) << result.error();
        else
            EXPECT_EQ(result.error(), "File or folder not found.");
    }
    // A folder asked for with a trailing '/' is still named after itself.
    EXPECT_EQ(load(FileSystemLoader::createItemId("S1", "sub/"), settings({})).resultItem->property("Name", Value()).string(),
              "sub");
    // The folder named "~" lists under its own name, not the home folder.
    const RecordingResult tilde =
        load(FileSystemLoader::createItemId("S1", ""), settings({{"LoadChildren", Value(true)}}));
    // Asserted because the next line follows the pointer.
    ASSERT_TRUE(tilde.child("~"));
    EXPECT_EQ(tilde.child("~")->itemId, FileSystemLoader::createItemId("S1", "~"));
    // No slash is added at the end: a folder's path has one only if the id had one, unlike "sub/"
    // above.
    EXPECT_EQ(ItemLoader::pathForId(FileSystemLoader::createItemId("S1", "~")).str(), share + "~");

    // Unknown shares answer nothing.
    EXPECT_EQ(ItemLoader::pathForId(FileSystemLoader::createItemId("nope", "a.mkv")).str(), "");
    // The same answer a refused user gets for a share that does exist, so the two cases look alike
    // to the client.
    EXPECT_EQ(load(FileSystemLoader::createItemId("nope", "a.mkv"), settings({})).error(), "Not authorized.");
    EXPECT_EQ(load(FileSystemLoader::createItemId("nope", ""), settings({})).error(), "Not authorized.");
}

// Calls the static item builders directly, without a share list or a load, so the rules about
// kind, hiding and location are seen on their own.
TEST_F(FileSystemItems, ItemsComeOnlyFromVideosAndFoldersInsideTheFolder)
{
    const std::string folder = makeFixtureFolder("share");
    // The closing slash matters for the sibling check below: ".../share" is a prefix of
    // ".../share-old/y.mkv", but ".../share/" is not.
    const String root(folder + "/");
    auto info = [&](const std::string& name) {
        return FileInfoProvider::instance().fileInfoForPath(String(folder + "/" + name), 3);
    };
    struct Case
    {
        const char* name;
        bool includeHidden;
        const char* itemClass; // "" for no item
    };
    // The flag lifts hiding and nothing else: .hidden.mkv gets an item with it and none without
    // it, while notes.txt gets none even with it.
    for (const Case& c : {Case{"a.mkv", false, "FileSystemLoader:VideoFile"}, Case{"b.MP4", false, "FileSystemLoader:VideoFile"},
                          Case{".hidden.mkv", false, ""}, Case{".hidden.mkv", true, "FileSystemLoader:VideoFile"},
                          Case{"notes.txt", true, ""}, Case{"sub", false, "FileSystemLoader:Folder"}})
    {
        SCOPED_TRACE(c.name);
        const Item::Ptr item = FileSystemLoader::itemForFileInfo(root, "S1", "Films", info(c.name), 2, -1, 80, c.includeHidden);
        // A null item is turned into "", so one comparison covers both the class and the absence
        // of an item.
        EXPECT_EQ(item ? item->itemClass.str() : std::string(), c.itemClass);
    }

    // Outside the folder: no item, even for a video.
    const TempDir elsewhere;
    copyVideo(elsewhere.file("x.mkv"));
    // Hidden entries are allowed in this call, so hiding cannot be the reason that no item comes
    // back.
    EXPECT_FALSE(FileSystemLoader::itemForFileInfo(root, "S1", "Films",
                                                   FileInfoProvider::instance().fileInfoForPath(String(elsewhere.file("x.mkv")), 3),
                                                   2, -1, 80, true));
    // A sibling folder whose name starts like the share's is outside too.
    const std::string sibling = folder + "-old";
    ::mkdir(sibling.c_str(), 0755);
    copyVideo(sibling + "/y.mkv");
    EXPECT_FALSE(FileSystemLoader::itemForFileInfo(root, "S1", "Films",
                                                   FileInfoProvider::instance().fileInfoForPath(String(sibling + "/y.mkv"), 3),
                                                   2, -1, 80, true));

    // The share's own folder is named after the share; a missing path gives no item and a warning.
    const Item::Ptr shareItem = FileSystemLoader::itemForPath(root, "The Films", "S1", root, 2, -1, 80, false, true);
    ASSERT_TRUE(shareItem);
    EXPECT_EQ(shareItem->property("Name", Value()).string(), "The Films");
    // The sort name drops the leading article and the capitals: "The Films" sorts as "films".
    EXPECT_EQ(shareItem->property("NameSort", Value()).string(), "films");
    // Set up after the successful call and just before the failing one, whose message it has to
    // catch.
    PelloroTest::LogCapture capture;
    EXPECT_FALSE(FileSystemLoader::itemForPath(root, "Films", "S1", root + "gone.mkv", 2, -1, 80, false, true));
    bool warned = false;
    // The message must begin with this text, hence the comparison with 0. What follows the dash is
    // the exception's own wording and is left open.
    for (const std::string& text : capture.texts("core.filesystemloader"))
        warned = warned || text.find("Exception while loading file info for " + root.str() + "gone.mkv - ") == 0;
    EXPECT_TRUE(warned);
}

// "Movies" and " movies " count as one name, since outer blanks and case are ignored. Their
// folders hold different files, so the origin of each merged entry can be told from its name.
TEST_F(FileSystemItems, SharesOfOneNameListOnceAndLoadTogether)
{
    const std::string first = dir.file("first");
    const std::string second = dir.file("second");
    ::mkdir(first.c_str(), 0755);
    ::mkdir(second.c_str(), 0755);
    copyVideo(first + "/one.mkv");
    copyVideo(second + "/two.mkv");
    ::mkdir((second + "/extra").c_str(), 0755);
    addShare("M1", "Movies", first);
    addShare("M2", " movies ", second);
    // This share and the next one use the first folder again. They differ from M1 in who may see
    // them, not in content.
    addShare("H", "Hidden share", first, {}, false);
    addShare("P", "Private", first, {"alice"});

    // An empty id asks for the top level, the list of shares.
    const RecordingResult top = load(ItemId(), settings({{"LoadChildren", Value(true)}}, "bob"));
    EXPECT_EQ(top.childNames(), (std::vector<std::string>{"Movies"}));
    // M1, M2, H and P are all counted, although bob receives a single entry: M2 is folded into M1,
    // H is not browsable and P refuses him.
    EXPECT_EQ(top.expectedCount, 4);
    EXPECT_FALSE(top.resultItem);
    EXPECT_EQ(top.error(), "");
    ASSERT_EQ(top.children.size(), 1u);
    // The merged entry carries the id of the share added first.
    EXPECT_EQ(top.children[0]->itemId, FileSystemLoader::createItemId("M1", ""));
    EXPECT_EQ(top.children[0]->property("Size", Value()).number(), 0);
    EXPECT_EQ(load(ItemId(), settings({{"LoadChildren", Value(true)}}, "alice")).childNames(),
              (std::vector<std::string>{"Movies", "Private"}));

    // Without "LoadChildren": nothing at all.
    const RecordingResult bare = load(ItemId(), settings({}));
    // An empty result and not an error: no item, no count and no property at all.
    EXPECT_TRUE(bare.children.empty());
    EXPECT_EQ(bare.expectedCount, -1);
    EXPECT_TRUE(bare.properties.empty());

    // Either share's folder lists both folders, the requested share's first, each in the
    // provider's order.
    auto listed = [](const std::string& folder) {
        // Applies the loader's choice of entries to the provider's own order, so the comparison
        // below can be exact. Hidden files need no handling because neither folder has any.
        std::vector<std::string> names;
        for (const FileInfo& entry : FileInfoProvider::instance().fileInfoForDirectoryItems(String(folder), 3, false))
            if (entry.isDirectory || FileSystemLoader::isVideo(entry.name))
                names.push_back(entry.name.str());
        return names;
    };
    for (const char* shareId : {"M1", "M2"})
    {
        SCOPED_TRACE(shareId);
        const bool firstShare = std::string(shareId) == "M1";
        const RecordingResult merged =
            load(FileSystemLoader::createItemId(shareId, ""), settings({{"LoadChildren", Value(true)}}));
        // For M1 this gives one.mkv and then the two entries of the second folder. For M2 the
        // second folder's entries come first and one.mkv last.
        std::vector<std::string> expected = listed(firstShare ? first : second);
        const std::vector<std::string> other = listed(firstShare ? second : first);
        expected.insert(expected.end(), other.begin(), other.end());
        EXPECT_EQ(merged.childNames(), expected);
        // One entry from the first folder and two from the second, whichever share was asked for.
        EXPECT_EQ(merged.expectedCount, 3);
        // Two folder tags of 40 digits each, 40 + 40 = 80, so a change in either folder changes
        // the whole.
        EXPECT_EQ(merged.property("ChildrenTag").string().size(), 80u);
        // Names are matched loosely but shown as given: M2 keeps its blanks and small letters.
        EXPECT_EQ(merged.resultItem->property("Name", Value()).string(), firstShare ? "Movies" : " movies ");
    }
    // A share whose folder is gone drops out of the merge; when none is left the share is missing.
    ASSERT_EQ(runCommand("rm -rf " + shellQuote(second)).exitCode, 0);
    EXPECT_EQ(load(FileSystemLoader::createItemId("M1", ""), settings({{"LoadChildren", Value(true)}})).childNames(),
              (std::vector<std::string>{"one.mkv"}));
    // Merging is for listing the share itself. A file's id belongs to one share, so M1's folder,
    // which still exists, does not stand in for M2's.
    EXPECT_EQ(load(FileSystemLoader::createItemId("M2", "two.mkv"), settings({})).error(), "Shared folder not found.");
    // A user the share refuses.
    EXPECT_EQ(load(FileSystemLoader::createItemId("P", "one.mkv"), settings({}, "bob")).error(), "Not authorized.");
    // Same user and same file as in the refused load above. accessGranted alone makes the
    // difference, telling the loader that access was already decided.
    ItemLoader::LoadSettings granted = settings({}, "bob");
    granted.accessGranted = true;
    EXPECT_TRUE(load(FileSystemLoader::createItemId("P", "one.mkv"), granted).resultItem);
}

// Works through the policies in an order that matters: the store has to be empty for the first
// checks and filled for the later ones, so the steps cannot be swapped.
TEST_F(FileSystemItems, PoliciesDecideHowMuchMediaInformationItemsCarry)
{
    const std::string folder = makeFixtureFolder("share");
    addShare("S1", "Films", folder);
    const ItemId a = FileSystemLoader::createItemId("S1", "a.mkv");
    // Lets the test look into the store itself, to tell information that was not attached to an
    // item from information that was never stored. The file is not changed afterwards, so the key
    // stays good throughout.
    const MediaInfoStore::Key key(FileInfoProvider::instance().fileInfoForPath(String(folder + "/a.mkv"), 3));

    // Policy 0 (the default): nothing stored, nothing analysed.
    EXPECT_FALSE(load(a, settings({})).resultItem->mediaInfo);
    EXPECT_FALSE(MediaInfoStore::instance().hasMediaInfo(key));
    // A listing must not fill the store as a side effect either.
    const RecordingResult children = load(FileSystemLoader::createItemId("S1", ""), settings({{"LoadChildren", Value(true)}}));
    EXPECT_FALSE(children.child("a.mkv")->mediaInfo);
    EXPECT_FALSE(MediaInfoStore::instance().hasMediaInfo(key));

    // Policy 1 analyses and stores. A machine too busy to finish the analysis in its time gets
    // the analyser's own answer, which is not stored; an entry is then stored here.
    const RecordingResult analysed = load(a, settings({{"ItemDetailsLoadPolicy", Value(1)}}));
    ASSERT_TRUE(analysed.resultItem->mediaInfo);
    const MediaInfo::Ptr& info = analysed.resultItem->mediaInfo;
    // Both outcomes leave an entry under the key, which the cached checks below rely on.
    if (info->errors.empty())
    {
        EXPECT_GT(info->property(MediaInfo::PROP_DURATION, Value()).number(), 0);
        EXPECT_FALSE(info->hasProperty(MediaInfo::PROP_SNAPSHOT)); // no "MaxImageWidth"
        EXPECT_TRUE(MediaInfoStore::instance().hasMediaInfo(key));
    }
    else
    {
        EXPECT_EQ(info->errors.size(), 1u);
        EXPECT_EQ(info->errors.begin()->str(), "File analysis took too long.");
        MediaInfo::Ptr stored(new MediaInfo);
        stored->setProperty(MediaInfo::PROP_DURATION, Value(1.0));
        MediaInfoStore::instance().storeMediaInfo(key, stored);
    }

    // Now cached: policy 0 finds it, policy 2 never asks, hurry-up turns the children's 0 into 2.
    EXPECT_TRUE(load(a, settings({})).resultItem->mediaInfo);
    // The entry is in the store by now, so a missing mediaInfo shows that policy 2 does not even
    // look there.
    EXPECT_FALSE(load(a, settings({{"ItemDetailsLoadPolicy", Value(2)}})).resultItem->mediaInfo);
    const ItemId share = FileSystemLoader::createItemId("S1", "");
    EXPECT_TRUE(load(share, settings({{"LoadChildren", Value(true)}})).child("a.mkv")->mediaInfo);
    // Passed to the loader directly because hurry has to be set before the load starts.
    RecordingResult hurried;
    hurried.hurry = true;
    loader->load(share, settings({{"LoadChildren", Value(true)}}), hurried, nullptr);
    // The item itself must still arrive when hurried. What is dropped is its media information.
    ASSERT_TRUE(hurried.child("a.mkv"));
    EXPECT_FALSE(hurried.child("a.mkv")->mediaInfo);
    RecordingResult hurriedButAsked;
    hurriedButAsked.hurry = true;
    // A policy the client names for the children is kept under hurry-up: 1 stays 1, where the
    // default 0 above became 2.
    loader->load(share, settings({{"LoadChildren", Value(true)}, {"ChildrenDetailsLoadPolicy", Value(1)}}),
                 hurriedButAsked, nullptr);
    EXPECT_TRUE(hurriedButAsked.child("a.mkv")->mediaInfo);
    // Folders never carry any.
    EXPECT_FALSE(load(share, settings({{"ItemDetailsLoadPolicy", Value(1)}})).resultItem->mediaInfo);
}

// Puts known images into the store and loads with the default policy, which finds them there. The
// videos are never analysed, so each result depends on the request's image settings alone.
TEST_F(FileSystemItems, SnapshotsAreScaledKeptOrRemovedAsTheClientAsks)
{
    const std::string folder = makeFixtureFolder("share");
    addShare("S1", "Films", folder);
    const std::string jpeg = dir.file("snapshot.jpg");
    const std::string png = dir.file("snapshot.png");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 " + shellQuote(jpeg)).exitCode, 0);
    ASSERT_EQ(runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 " + shellQuote(png)).exitCode, 0);
    // The exact bytes, needed to show later that an image was passed on unchanged.
    const std::string jpegBytes = readFile(jpeg);
    const std::string pngBytes = readFile(png);

    // Stores the same image as snapshot and as artwork, plus an artwork hash. The artwork entries
    // are there so that snapshotOf can check that they are removed from what the client gets.
    auto store = [&](const std::string& name, const std::string& bytes, const char* mimeType) {
        MediaInfo::Ptr info(new MediaInfo);
        info->setProperty(MediaInfo::PROP_DURATION, Value(1.0));
        info->setProperty(MediaInfo::PROP_SNAPSHOT, Value(Buffer(bytes.begin(), bytes.end()), mimeType));
        info->setProperty(MediaInfo::PROP_ARTWORK, Value(Buffer(bytes.begin(), bytes.end()), mimeType));
        info->setProperty(MediaInfo::PROP_ARTWORK_HASH, Value("hash"));
        MediaInfoStore::instance().storeMediaInfo(
            MediaInfoStore::Key(FileInfoProvider::instance().fileInfoForPath(String(folder + "/" + name), 3)), info);
    };
    store("a.mkv", jpegBytes, "image/jpeg");
    store("b.MP4", pngBytes, "image/png");

    // Returns an empty Value when the snapshot was removed. The checks are EXPECT because ASSERT
    // works only in functions that return void.
    auto snapshotOf = [&](const char* name, std::initializer_list<std::pair<const char*, Value>> properties) {
        const RecordingResult result = load(FileSystemLoader::createItemId("S1", name), settings(properties));
        EXPECT_TRUE(result.resultItem);
        EXPECT_TRUE(result.resultItem->mediaInfo);
        EXPECT_FALSE(result.resultItem->mediaInfo->hasProperty(MediaInfo::PROP_ARTWORK));
        EXPECT_FALSE(result.resultItem->mediaInfo->hasProperty(MediaInfo::PROP_ARTWORK_HASH));
        return result.resultItem->mediaInfo->property(MediaInfo::PROP_SNAPSHOT, Value());
    };
    // Has ffprobe judge the image instead of trusting its MIME type. The answer is one line of
    // codec, width and height, where JPEG is called "mjpeg". The file is overwritten by each call.
    auto probe = [&](const Value& snapshot) {
        const std::string path = dir.file("probed.jpg");
        writeFile(path, bytesOf(snapshot));
        return runCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                          shellQuote(path))
            .output;
    };

    // The height follows the width: 360 * 160 / 640 = 90.
    const Value scaled = snapshotOf("a.mkv", {{"MaxImageWidth", Value(160)}});
    EXPECT_EQ(scaled.mimeType(), "image/jpeg");
    EXPECT_EQ(probe(scaled), "mjpeg,160,90\n");
    // Same width and therefore same dimensions. The lower quality may show only in the number of
    // bytes, which must be smaller than at the default quality.
    const Value lowQuality = snapshotOf("a.mkv", {{"MaxImageWidth", Value(160)}, {"ImageCompressionQuality", Value(5)}});
    EXPECT_EQ(probe(lowQuality), "mjpeg,160,90\n");
    EXPECT_LT(lowQuality.buffer().size(), scaled.buffer().size());
    // Narrower than asked: recompressed at its own width.
    EXPECT_EQ(probe(snapshotOf("a.mkv", {{"MaxImageWidth", Value(1000)}})), "mjpeg,640,360\n");

    // No width and a negative width both remove the snapshot, while 0 passes on the stored bytes
    // untouched. 0 therefore does not mean "none" here.
    EXPECT_TRUE(snapshotOf("a.mkv", {}).isEmpty());
    EXPECT_TRUE(snapshotOf("a.mkv", {{"MaxImageWidth", Value(-1)}}).isEmpty());
    const Value kept = snapshotOf("a.mkv", {{"MaxImageWidth", Value(0)}});
    EXPECT_EQ(bytesOf(kept), jpegBytes);
    // A PNG is handed over as it is, at 640 pixels, although 160 was asked for. Scaling applies to
    // the JPEG.
    const Value keptPng = snapshotOf("b.MP4", {{"MaxImageWidth", Value(160)}});
    EXPECT_EQ(keptPng.mimeType(), "image/png");
    EXPECT_EQ(bytesOf(keptPng), pngBytes);
}

// A file still being written must look absent, and a finished one must point back to its source.
// Both facts come from the installed conversion service and not from the files.
TEST_F(FileSystemItems, ConversionOutputsAreHiddenWhileWrittenAndKnowTheirOrigin)
{
    const std::string folder = makeFixtureFolder("share");
    copyVideo(folder + "/writing.mp4");
    copyVideo(folder + "/done.mp4");
    addShare("S1", "Films", folder);
    // Filled in before install, because the pointer is moved away there and is null afterwards.
    std::unique_ptr<KnownConversions> conversions(new KnownConversions);
    conversions->current = FileSystemLoader::createItemId("S1", "writing.mp4");
    conversions->converted = FileSystemLoader::createItemId("S1", "done.mp4");
    conversions->original.itemId = FileSystemLoader::createItemId("S1", "a.mkv");
    conversions->original.resourceHash = "0123456789abcdef";
    ConversionService::instance().install(std::move(conversions));

    const RecordingResult listing =
        load(FileSystemLoader::createItemId("S1", ""), settings({{"LoadChildren", Value(true)}}));
    EXPECT_FALSE(listing.child("writing.mp4"));
    // a.mkv, b.MP4, .hidden.mkv, sub, writing.mp4 and done.mp4 make six, of which four are
    // delivered.
    EXPECT_EQ(listing.expectedCount, 6); // counted before it turns out to be converting
    ASSERT_TRUE(listing.child("done.mp4"));
    EXPECT_EQ(listing.child("done.mp4")->originalItemId, FileSystemLoader::createItemId("S1", "a.mkv"));
    EXPECT_EQ(listing.child("done.mp4")->originalResourceHash, "0123456789abcdef");
    // The service returned no entry for a.mkv, so both origin fields stay empty.
    EXPECT_TRUE(listing.child("a.mkv")->originalItemId.isEmpty());
    EXPECT_EQ(listing.child("a.mkv")->originalResourceHash, "");

    // Loading a single file has to ask the service too, so the origin does not depend on how the
    // item was reached.
    const RecordingResult done = load(FileSystemLoader::createItemId("S1", "done.mp4"), settings({}));
    ASSERT_TRUE(done.resultItem);
    EXPECT_EQ(done.resultItem->originalResourceHash, "0123456789abcdef");
    // The same answer as for a file that does not exist. Knowing the id does not help here, unlike
    // with a hidden file.
    EXPECT_EQ(load(FileSystemLoader::createItemId("S1", "writing.mp4"), settings({})).error(),
              "File or folder not found.");
}

} // namespace

namespace {

// The conversion worker asks the loader for paths while it holds the service's lock, so a
// listing must not hold the loader's lock while it asks the service.
TEST_F(FileSystemItems, ListingSharesLeavesPathLookUpsFreeWhileAskingTheConversionService)
{
    const std::string folder = makeFixtureFolder("share");
    addShare("S1", "Films", folder);
    std::unique_ptr<KnownConversions> conversions(new KnownConversions);
    // Atomic because the other thread sets it while the hook polls it.
    std::atomic<bool> found{false};
    bool foundInTime = false;
    std::thread other;
    conversions->onIsBeingConverted = [&] {
        // The hook may be called again in the same listing. One look-up is enough, and assigning
        // to a std::thread that is still joinable would end the program.
        if (other.joinable())
            return;
        other = std::thread([&] {
            // The path itself is ignored. What counts is that the call comes back while the
            // registered loader, the same object, is busy listing.
            ItemLoader::pathForId(FileSystemLoader::createItemId("S1", "a.mkv"));
            found = true;
        });
        // The wait has a limit so that a held lock shows as a failed expectation and not as a
        // hang: the hook gives up, the listing goes on and lets go of the lock, and the other
        // thread can finish.
        foundInTime = PelloroTest::waitUntil([&] { return found.load(); }, 3000);
    };
    ConversionService::instance().install(std::move(conversions));

    const RecordingResult top = load(ItemId(), settings({{"LoadChildren", Value(true)}}));
    // Proves that the listing really asked the service. Without that call the test would show
    // nothing, and join would have no thread to wait for.
    ASSERT_TRUE(other.joinable());
    // Joined before the locals that the thread uses by reference go out of scope.
    other.join();
    EXPECT_TRUE(foundInTime);
    EXPECT_EQ(top.childNames(), (std::vector<std::string>{"Films"}));
}

} // namespace
