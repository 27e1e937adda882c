/*
 * Tests Preferences, a tree of dictionary, array and value items kept in a file as JSON members
 * without the outer braces. The tests change the tree through rootDictionary(), save it, then
 * compare the file's bytes or load them into a second object. The later ones examine the save
 * itself: child processes run it under a file size limit, are killed in the middle of it or are
 * traced by strace, to show that the path holds either the old text or the new. Each test that
 * touches the disk works in its own temporary folder.
 */
#include "Server/Core/Preferences.h"
#include "support/Command.h"
#include "support/SystemCallTrace.h"
#include "support/TempDir.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::Preferences;
using Vantrell::Halvern::Model::Fraction;
using Vantrell::Halvern::Model::Value;

typedef Preferences::Item Item;
typedef Preferences::DictionaryItem DictionaryItem;
typedef Preferences::ArrayItem ArrayItem;
typedef Preferences::ValueItem ValueItem;

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, so an
// empty result alone does not prove that the file exists.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Hidden names are included, so a temporary file left behind shows up under whatever name it has.
// The names are sorted because readdir promises no order.
std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void fillSample(Preferences& prefs)
{
    AutoPtr<DictionaryItem> root = prefs.rootDictionary();
    root->setValue("A", Value(true));
    root->setValue("B", Value(5));
    root->dictionaryForPath("outer", true)->setValue("inner", Value(1));
}

// The exact text of the tree from fillSample, so the two must change together. Other tests use it
// as the old content that a save must keep or replace.
const char* const SAMPLE_TEXT = "\"A\" : true,\n"
                                "\"B\" : 5,\n"
                                "\"outer\" : {\n"
                                "   \"inner\" : 1\n"
                                "}\n";

} // namespace

TEST(Preferences, SampleTreeGivesExactFileThatPythonReads)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Application.prefs");
    Preferences prefs(path);
    fillSample(prefs);
    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(readFile(path), SAMPLE_TEXT);

    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // Adds the outer braces the file leaves out, so that a JSON parser independent of the program
    // accepts the text. Sorted keys give one fixed form to compare.
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "python3 -c 'import json,sys; print(json.dumps(json.loads(\"{\" + open(sys.argv[1]).read() + \"}\"), "
        "sort_keys=True))' " +
        PelloroTest::shellQuote(path));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "{\"A\": true, \"B\": 5, \"outer\": {\"inner\": 1}}\n");
}

TEST(Preferences, SavedTreeReloadsTheSame)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Playback.prefs");
    {
        // This object is gone before the second one loads, so the values checked below come from
        // the file.
        Preferences prefs(path);
        AutoPtr<DictionaryItem> root = prefs.rootDictionary();
        root->setValue("Z", Value("upper"));
        root->setValue("a", Value("lower"));
        root->setValue("half", Value(0.5));
        // 24000/1001 has no finite decimal form; it must come back as the same fraction, not as a
        // rounded number.
        root->setValue("rate", Value(Fraction(24000, 1001)));
        root->setValue("when", Value(Poco::DateTime(2020, 2, 29, 23, 59, 58).timestamp()));
        std::vector<unsigned char> raw(100, 0xAB);
        root->setValue("blob", Value(Buffer(raw.begin(), raw.end()), "application/x-test"));
        root->setValue("text", Value("Gr\xc3\xbc\xc3\x9f \"quoted\"\n"));
        // The full stop separates segments: this makes a dictionary "queue" that holds an array
        // "items".
        AutoPtr<ArrayItem> list = root->arrayForPath("queue.items", true);
        list->appendValue(Value("/films/one.mkv"));
        list->appendValue(Value(2));
        // An empty pointer is a legal entry. It keeps its place through the file, so the reloaded
        // list has three entries with the last one empty.
        list->items().pushBack(AutoPtr<Item>());
        ASSERT_TRUE(prefs.save());
    }
    const std::string text = readFile(path);
    EXPECT_LT(text.find("\"Z\""), text.find("\"a\"")); // byte order: upper case first

    Preferences again(path);
    AutoPtr<DictionaryItem> root = again.rootDictionary();
    EXPECT_EQ(root->getValue("Z", Value()), Value("upper"));
    EXPECT_EQ(root->getValue("half", Value()), Value(0.5));
    EXPECT_EQ(root->getValue("rate", Value()), Value(Fraction(24000, 1001)));
    EXPECT_EQ(root->getValue("when", Value()), Value(Poco::DateTime(2020, 2, 29, 23, 59, 58).timestamp()));
    EXPECT_EQ(root->getValue("blob", Value()).buffer().size(), 100u);
    EXPECT_EQ(root->getValue("text", Value()), Value("Gr\xc3\xbc\xc3\x9f \"quoted\"\n"));
    AutoPtr<ArrayItem> list = root->arrayForPath("queue.items", false);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->at(0).cast<ValueItem>()->value(), Value("/films/one.mkv"));
    EXPECT_EQ(list->at(1).cast<ValueItem>()->value(), Value(2));
    EXPECT_FALSE(list->at(2));
    // Saving the reloaded tree must give the same bytes. This also covers what was not compared
    // above, such as the content of the blob, of which only the size was checked.
    ASSERT_TRUE(again.save());
    EXPECT_EQ(readFile(path), text);
}

TEST(Preferences, EmptyTreeIsAnEmptyFile)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Empty.prefs");
    Preferences prefs(path);
    EXPECT_FALSE(prefs.reload()); // missing file
    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(readFile(path), "");
    // A missing file and an empty one both give false, while the damaged files further down give
    // true. The result therefore does not tell whether the text could be parsed.
    EXPECT_FALSE(prefs.reload());
    EXPECT_TRUE(prefs.rootDictionary()->keySet().empty());
}

TEST(Preferences, NullChildrenAndEmptyValues)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Null.prefs");
    writeFile(path, "\"gone\" : null\n");
    Preferences prefs(path);
    // No reload() is needed first: the file's content is there once the root is asked for.
    AutoPtr<DictionaryItem> root = prefs.rootDictionary();
    ASSERT_EQ(root->keySet().size(), 1u);
    AutoPtr<Item> fallback(new ValueItem(Value(1)));
    EXPECT_FALSE(root->get("gone", fallback)); // present: the empty child, not the fallback
    EXPECT_EQ(root->get("missing", fallback), fallback);
    // Unlike get(), getValue() returns the default for a null child as well as for a missing key.
    EXPECT_EQ(root->getValue("gone", Value(7)), Value(7));

    // An empty value is written as null and reloads as an empty child.
    root->setValue("empty", Value());
    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(readFile(path), "\"empty\" : null,\n\"gone\" : null\n");
    ASSERT_TRUE(prefs.reload());
    EXPECT_FALSE(prefs.rootDictionary()->get("empty"));
    // get() gives an empty pointer for a null child and for an absent key alike; only the key set
    // tells them apart.
    EXPECT_TRUE(prefs.rootDictionary()->keySet()->count("empty"));
}

TEST(Preferences, DamagedFilesReadAsEmpty)
{
    // A parser that calls itself for each bracket could run out of stack here, so the text has to
    // be refused before that. The string must also outlive the table, which keeps only a pointer
    // to its characters.
    const std::string deepNesting = "\"deep\" : " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    // Some cases put a good "ok" entry before the bad one: a single unreadable value empties the
    // whole tree, not just its own entry.
    struct Case
    {
        const char* name;
        const char* text;
    } cases[] = {
        {"syntax error", "\"A\" : tru\n"},
        {"bad Base64", "\"ok\" : 1,\n\"blob\" : {\"__type__\" : \"buffer\", \"value\" : \"**not base64**\", \"mimeType\" : \"\"}\n"},
        {"bad timestamp", "\"ok\" : 1,\n\"when\" : {\"__type__\" : \"timestamp\", \"value\" : \"Sat, 32 Mar 2015 14:05:09 GMT\"}\n"},
        {"empty timestamp", "\"when\" : {\"__type__\" : \"timestamp\"}\n"},
        {"fraction of the wrong type", "\"rate\" : {\"__type__\" : \"fraction\", \"num\" : [1]}\n"},
        {"tagged root", "\"__type__\" : \"fraction\", \"num\" : 1, \"den\" : 2\n"},
        {"not an object", "] [\n"},
        {"runaway nesting", deepNesting.c_str()},
    };
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Damaged.prefs");
    for (const Case& c : cases)
    {
        writeFile(path, c.text);
        Preferences prefs(path);
        EXPECT_TRUE(prefs.reload()) << c.name;
        AutoPtr<DictionaryItem> root = prefs.rootDictionary();
        ASSERT_TRUE(root) << c.name;
        EXPECT_TRUE(root->keySet().empty()) << c.name;
        root->setValue("usable", Value(true)); // the root still works
        EXPECT_EQ(readFile(path), c.text) << c.name; // nothing written until the owner saves
    }
}

TEST(Preferences, ByteOrderMarkIsDropped)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Bom.prefs");
    writeFile(path, "\xef\xbb\xbf\"A\" : 1\n");
    Preferences prefs(path);
    EXPECT_EQ(prefs.rootDictionary()->getValue("A", Value()), Value(1));
}

TEST(Preferences, PathsCreateAndRefuseAsTheTreeAllows)
{
    PelloroTest::TempDir dir;
    Preferences prefs(dir.file("Paths.prefs"));
    AutoPtr<DictionaryItem> root = prefs.rootDictionary();

    // With true both missing levels are made, "one" and then "two" inside it.
    AutoPtr<DictionaryItem> created = root->dictionaryForPath("one.two", true);
    ASSERT_TRUE(created);
    EXPECT_EQ(root->dictionaryForPath("one.two", false), created);
    EXPECT_EQ(root->itemForPath("one.two"), created);
    EXPECT_TRUE(root->get("one").cast<DictionaryItem>());

    root->setValue("value", Value(3));
    try
    {
        // "value" holds a number and cannot contain "two". Asked to create, the call raises; asked
        // only to look, as below, it gives an empty result.
        root->dictionaryForPath("value.two", true);
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Preferences structure has items of unexpected type");
    }
    EXPECT_FALSE(root->dictionaryForPath("value.two", false));
    EXPECT_FALSE(root->itemForPath("value.two"));

    // An existing child of another kind is returned unchanged, never replaced.
    EXPECT_FALSE(root->arrayForPath("one.two", true));
    EXPECT_EQ(root->get("one").cast<DictionaryItem>()->get("two"), created);
    EXPECT_FALSE(root->dictionaryForPath("value", true));
    EXPECT_EQ(root->getValue("value", Value()), Value(3));

    try
    {
        // The two forms of itemForPath differ for the same argument: with a fallback it raises,
        // without one it returns an empty pointer.
        root->itemForPath("", AutoPtr<Item>());
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Preferences path has no segments.");
    }
    EXPECT_FALSE(root->itemForPath(""));

    // Two full stops in a row name an empty key.
    AutoPtr<DictionaryItem> gap = root->dictionaryForPath("g..h", true);
    ASSERT_TRUE(gap);
    EXPECT_TRUE(root->get("g").cast<DictionaryItem>()->get("").cast<DictionaryItem>());

    EXPECT_EQ(root->getValue("one", Value("fallback")), Value("fallback")); // a dictionary
    root->setValue("one", Value(1)); // replaces the dictionary
    EXPECT_EQ(root->getValue("one", Value()), Value(1));
    root->remove("one");
    // Removing a key that is not there does nothing and raises nothing.
    root->remove("absent");
    EXPECT_FALSE(root->get("one"));
}

TEST(Preferences, SaveReplacesTheFileAndLeavesNoTemporaryFiles)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Application.prefs");
    writeFile(path, "\"old\" : 1\n");
    // The saved text arrives in a new file, which would have its own mode. 0640 is set by hand so
    // that the check below shows the old file's mode being carried over.
    chmod(path.c_str(), 0640);
    Preferences prefs(path);
    prefs.rootDictionary()->setValue("new", Value(2));
    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(readFile(path), "\"new\" : 2,\n\"old\" : 1\n");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Application.prefs"});
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // A link to the file stays a link.
    const std::string link = dir.file("link.prefs");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    Preferences linked(link);
    // Renaming a new file over the link's own name would turn the link into a plain file. The save
    // has to replace the target instead, which is why lstat, which does not follow links, is used
    // below.
    linked.rootDictionary()->setValue("viaLink", Value(true));
    ASSERT_TRUE(linked.save());
    struct stat linkStatus;
    ASSERT_EQ(lstat(link.c_str(), &linkStatus), 0);
    EXPECT_TRUE(S_ISLNK(linkStatus.st_mode));
    EXPECT_NE(readFile(path).find("viaLink"), std::string::npos);
}

TEST(Preferences, FailedSaveReportsAndKeepsTheOldFile)
{
    PelloroTest::TempDir dir;
    Preferences nowhere(dir.file("missing-folder/Application.prefs"));
    // A save does not make missing folders; it reports the failure by its result and does not
    // throw.
    EXPECT_FALSE(nowhere.save());

    // A write that fails half-way (the file size limit) must not touch the file on disk.
    const std::string path = dir.file("Limited.prefs");
    writeFile(path, SAMPLE_TEXT);
    // The limit and the signal setting hold for a whole process, and a lowered hard limit cannot
    // normally be raised again, so they are set in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that save() can report and clean up after.
        signal(SIGXFSZ, SIG_IGN);
        // The value below has 100000 characters, so the write breaks off at 4096 bytes.
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        Preferences prefs(path);
        prefs.rootDictionary()->setValue("big", Value(String(100000, 'x')));
        // Exit code 0 means that save() returned false, as wanted. _exit keeps the child from
        // going on into the rest of the test or running the parent's exit handlers.
        _exit(prefs.save() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success";
    EXPECT_EQ(readFile(path), SAMPLE_TEXT);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Limited.prefs"});
}

TEST(Preferences, KilledSaveLeavesOldOrNewFile)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Application.prefs");

    // Two trees of different sizes, so a torn file could not pass for either.
    auto fill = [](Preferences& prefs, bool big) {
        AutoPtr<DictionaryItem> root = prefs.rootDictionary();
        // The tree starts with the keys loaded from the file. Without clearing, a small tree
        // filled after a big one would still have 400 keys and match neither text.
        root->items()->clear();
        const int count = big ? 400 : 150;
        for (int i = 0; i < count; ++i)
            root->setValue("key" + std::to_string(i), Value(String(big ? 40 : 10, big ? 'b' : 's')));
    };
    std::string texts[2];
    // texts[0] is the small tree and texts[1] the big one. The big one is saved last, so it is on
    // disk when the first round starts.
    for (int big = 0; big < 2; ++big)
    {
        Preferences prefs(path);
        fill(prefs, big);
        ASSERT_TRUE(prefs.save());
        texts[big] = readFile(path);
    }

    // A fixed seed repeats the same series of waits on each run, though the point a save has
    // reached at the kill still varies.
    std::mt19937 random(7);
    int sawNew = 0;
    for (int round = 0; round < 25; ++round)
    {
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // With this end closed here, the parent holds the only reader. If the test process
            // ends early, the child's next write to the pipe fails and the child stops too.
            close(progress[0]);
            Preferences prefs(path);
            for (int i = 0; i < 100000; ++i)
            {
                fill(prefs, i % 2 == 0);
                prefs.save();
                // One byte per finished save lets the parent count them.
                const char done = 1;
                if (write(progress[1], &done, 1) != 1)
                    break;
            }
            _exit(0);
        }
        // Once the parent's copy is closed, a child that dies early makes read() return 0, and the
        // check fails at once instead of waiting.
        close(progress[1]);
        // Let a few saves finish, then kill at a random moment of a later one.
        const int saves = std::uniform_int_distribution<int>(1, 4)(random);
        for (int seen = 0; seen < saves;)
        {
            pollfd wait = {progress[0], POLLIN, 0};
            ASSERT_EQ(poll(&wait, 1, 10000), 1) << "the saving process stalled";
            char done;
            ASSERT_EQ(read(progress[0], &done, 1), 1);
            ++seen;
        }
        // Up to 5 ms after the last counted save, while the child is already busy with later ones,
        // so the kills are spread over different stages of a save.
        usleep(std::uniform_int_distribution<int>(0, 5000)(random));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child has ended before the file is read.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(progress[0]);
        const std::string text = readFile(path);
        ASSERT_TRUE(text == texts[0] || text == texts[1]) << "torn file after round " << round << ", "
                                                           << text.size() << " bytes";
        sawNew += text == texts[0];
        // A killed child cannot remove its temporary file, so one may lie beside the real file.
        // Loading must still work and give the 400 or 150 keys that belong to the text found.
        Preferences check(path);
        EXPECT_EQ(check.rootDictionary()->keySet().size(), text == texts[1] ? 400u : 150u);
    }
    // The small text was not on disk before the first round, so finding it at least once proves
    // that saves of the children took effect.
    EXPECT_GT(sawNew, 0);
}

// Runs in a child under strace (below): one save over an existing file.
TEST(Preferences, TracedSaveChild)
{
    if (!PelloroTest::isTracedChild())
        GTEST_SKIP() << "runs only under Preferences.SaveNeverWritesIntoTheFileItself";
    // The variable is set only by the test that starts strace, so the check above must come first:
    // std::getenv would give null in a normal run.
    Preferences prefs(std::getenv("PELLORO_PREFERENCES_PATH"));
    prefs.rootDictionary()->setValue("traced", Value(true));
    ASSERT_TRUE(prefs.save());
}

// A save must never truncate or write the file in place: the new text goes into another file
// that is flushed and then renamed over the old one.
TEST(Preferences, SaveNeverWritesIntoTheFileItself)
{
    if (!PelloroTest::haveTool("strace"))
        GTEST_SKIP() << "strace is not installed";
    PelloroTest::TempDir dir;
    const std::string path = dir.file("Application.prefs");
    writeFile(path, SAMPLE_TEXT);
    char self[4096];
    // The real path is needed because /proc/self/exe, passed on to the command, would name another
    // program there. readlink adds no final null, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    const std::string log = dir.file("strace.log");
    // LeakSanitizer cannot work under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // -f follows threads and child processes, and -y prints the path behind each descriptor as
    // "<path>", which lets the write and fsync lines be matched to a file. The leak setting is
    // appended, so options already in the environment stay in force.
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "env PELLORO_TRACED_CHILD=1 " + PelloroTest::shellQuote("PELLORO_PREFERENCES_PATH=" + path) + " " +
        PelloroTest::shellQuote(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0") +
        " strace -f -qq -y -e trace=open,openat,creat,truncate,ftruncate,write,fsync,fdatasync,rename,renameat,"
        "renameat2 -o " +
        PelloroTest::shellQuote(log) + " " + PelloroTest::shellQuote(self) +
        " --gtest_filter=Preferences.TracedSaveChild >&2");
    ASSERT_EQ(r.exitCode, 0);

    std::ifstream in(log);
    std::string line;
    std::string temporary;
    bool synced = false;
    bool renamed = false;
    const std::string quotedPath = "\"" + path + "\"";
    while (std::getline(in, line))
    {
        // The quoted form finds calls that name the file, the "<...>" form calls on an open
        // descriptor. Both end right after the name, so "Application.prefs.x" does not count as
        // "Application.prefs".
        const bool namesFile = line.find(quotedPath) != std::string::npos || line.find("<" + path + ">") != std::string::npos;
        // The rename names the real file as its target, so it is handled before the checks on that
        // file. The log is read in order: synced can be true here only if the flush came earlier.
        if (line.find("rename") != std::string::npos && line.find(quotedPath) != std::string::npos)
        {
            EXPECT_TRUE(synced) << "renamed before the new text was flushed: " << line;
            EXPECT_NE(line.find("= 0"), std::string::npos) << line;
            renamed = true;
            continue;
        }
        if (namesFile)
        {
            // Opening the file to read is allowed, since loading does that; only ways to change it
            // in place are refused.
            EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
            EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
            EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << line;
            EXPECT_EQ(line.find("truncate("), std::string::npos) << line;
            EXPECT_EQ(line.find("write("), std::string::npos) << line;
        }
        // The temporary file is recognised by the real path followed by a full stop. It thus lies
        // in the same folder, where a rename can replace the old file in one step.
        const size_t open = line.find("openat(");
        if (open != std::string::npos && line.find(path + ".") != std::string::npos &&
            line.find("O_WRONLY") != std::string::npos)
            temporary = line;
        // Counts only after the temporary file was seen being opened for writing. "fdatasync("
        // does not contain "fsync(", so that call would not satisfy the check.
        if (line.find("fsync(") != std::string::npos && !temporary.empty() && line.find(path + ".") != std::string::npos)
            synced = true;
    }
    EXPECT_FALSE(temporary.empty()) << "no temporary file was written";
    EXPECT_TRUE(renamed) << "the new file was never renamed over the old one";
    // A child that skipped its test would also exit with 0; the new key proves that the save took
    // place.
    EXPECT_NE(readFile(path).find("traced"), std::string::npos);
}
