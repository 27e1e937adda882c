/*
 * Compares the file records produced by FileInfoProvider with what the system's own tools (find,
 * stat, readlink, test) say about the same nodes. Each test builds real files, links and sockets
 * in a temporary folder, asks for a single path or a whole listing, and checks the result. Passing
 * RESOLVE makes a link's record describe its target, while 0 describes the link itself. The
 * listing cache depends on the calling thread, so its tests run one job both on a Poco thread and
 * directly. Some tests change the working directory or user, which are process-wide, and therefore
 * restore them or work in a child process.
 */
#include "Server/Foundation/FileInfoProvider.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Vantrell::Foundation::FileInfo;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Foundation::List;
using Vantrell::Foundation::String;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

const int RESOLVE = FileInfoProvider::RESOLVE_SYMBOLIC_LINKS;

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The target text is stored as given and need not exist, which is how dangling and cyclic links
// are made. A failed assertion returns from this helper only; the calling test is marked failed
// but carries on.
void makeLink(const std::string& target, const std::string& link)
{
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Binding is what creates the node in the folder. Closing the descriptor does not remove it, so a
// listing still finds a socket there.
void makeSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating NUL, which copy does not write but the
    // zeroed address supplies.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// Strips the line end that command output carries, so it can be compared with a plain value. Text
// made only of blanks and newlines becomes empty.
std::string trimmed(const std::string& text)
{
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Follows every link and removes dot components, so two spellings of one node compare equal. A
// path that cannot be resolved gives an empty string.
std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The kind of node a record describes, in find's %y letters.
char kind(const FileInfo& info)
{
    // The link flag has to be tested first: a resolved record for a link to a folder has both
    // isSymbolicLink and isDirectory set.
    if (info.isSymbolicLink)
        return 'l';
    if (info.isDirectory)
        return 'd';
    if (info.isSocket)
        return 's';
    return 'f';
}

// Produces the same line shape as findListing, for example "kilo.bin 1000 f". The lines are sorted
// because the order of entries in a folder is not defined.
std::vector<std::string> describe(const List<FileInfo>& items)
{
    std::vector<std::string> lines;
    for (const FileInfo& info : items)
        lines.push_back(info.name.str() + " " + std::to_string(info.size) + " " + kind(info));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> findListing(const std::string& folder)
{
    // The depth limits leave out the folder itself and anything inside its subfolders. For a link,
    // find prints the length of the target text, so the link to kilo.bin gives "link 8 l".
    const std::string output =
        runCommand("find " + shellQuote(folder) + " -mindepth 1 -maxdepth 1 -printf '%f %s %y\\n'").output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A folder with one node of each kind a listing tells apart.
class FolderFixture : public ::testing::Test
{
protected:
    // Makes nine direct children. The file inside sub is one level further down and must not turn
    // up in a listing, so the count of nine also shows that listings do not descend.
    void SetUp() override
    {
        writeFile(dir.file("empty"), "");
        writeFile(dir.file("one"), "x");
        writeFile(dir.file("kilo.bin"), std::string(1000, 'k'));
        writeFile(dir.file(".profile"), "hidden");
        writeFile(dir.file("name with spaces"), "ab");
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        writeFile(dir.file("sub/target.txt"), "in sub");
        makeLink("kilo.bin", dir.file("link"));
        makeLink("missing", dir.file("dangling"));
        makeSocket(dir.file("sock"));
    }

    TempDir dir;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Listings

TEST_F(FolderFixture, ListingAgreesWithFind)
{
    // The last argument turns the listing cache off, so the result reflects the folder as it is
    // now.
    const List<FileInfo> items = FileInfoProvider::instance().fileInfoForDirectoryItems(dir.path(), 0, false);
    EXPECT_EQ(describe(items), findListing(dir.path()));
}

TEST_F(FolderFixture, EntryPathsAreFolderSlashNameWithAndWithoutTrailingSlash)
{
    // Both spellings must give the same entry paths, so a trailing slash on the folder is not
    // doubled when the name is joined to it.
    for (const std::string& folder : {dir.path(), dir.path() + "/"})
    {
        const List<FileInfo> items = FileInfoProvider::instance().fileInfoForDirectoryItems(folder, 0, false);
        ASSERT_EQ(items.size(), 9u) << folder;
        for (const FileInfo& info : items)
            EXPECT_EQ(info.path.str(), dir.path() + "/" + info.name.str());
    }
}

TEST_F(FolderFixture, ListedEntriesCarryHiddenSocketAndLinkFlags)
{
    std::map<std::string, FileInfo> byName;
    for (const FileInfo& info : FileInfoProvider::instance().fileInfoForDirectoryItems(dir.path(), 0, false))
        byName[info.name.str()] = info;

    EXPECT_TRUE(byName[".profile"].isHidden);
    EXPECT_FALSE(byName["one"].isHidden);
    EXPECT_TRUE(byName["sock"].isSocket);
    EXPECT_FALSE(byName["sock"].isDevice);
    EXPECT_TRUE(byName["sub"].isDirectory);
    // Without resolution a link is described as itself and its target is not read.
    EXPECT_TRUE(byName["link"].isSymbolicLink);
    EXPECT_FALSE(byName["link"].isDirectory);
    EXPECT_TRUE(byName["link"].linkTarget.empty());
    EXPECT_FALSE(byName["one"].isAlias);
    EXPECT_FALSE(byName["sub"].hasBundle);
}

TEST_F(FolderFixture, ResolvedListingDescribesTargetsAndKeepsDanglingLinks)
{
    std::map<std::string, FileInfo> byName;
    for (const FileInfo& info : FileInfoProvider::instance().fileInfoForDirectoryItems(dir.path(), RESOLVE, false))
        byName[info.name.str()] = info;

    const FileInfo& link = byName["link"];
    EXPECT_TRUE(link.isSymbolicLink);
    // The size is that of kilo.bin, not the 8 characters of the link text, while name and path
    // remain the link's own.
    EXPECT_EQ(link.size, 1000u);
    EXPECT_EQ(link.name, "link");
    EXPECT_EQ(link.path.str(), dir.file("link"));
    EXPECT_EQ(realPath(link.linkTarget.str()), realPath(dir.file("kilo.bin")));

    const FileInfo& dangling = byName["dangling"];
    EXPECT_TRUE(dangling.isSymbolicLink);
    // With no target to read, the record falls back to the link itself: the size is 7, the length
    // of "missing". The target is still reported, joined to the link's folder.
    EXPECT_EQ(dangling.linkTarget.str(), dir.file("missing"));
    EXPECT_EQ(dangling.size, std::string("missing").size());
}

TEST(FileInfoProvider, ListingErrorsAreIOExceptionsNamingTheFolder)
{
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    // A folder that does not exist and a path that is a plain file fail in the same way.
    for (const std::string& folder : {dir.file("absent"), dir.file("plain")})
    {
        try
        {
            FileInfoProvider::instance().fileInfoForDirectoryItems(folder, 0, false);
            ADD_FAILURE() << "no error for " << folder;
        }
        catch (const Poco::IOException& error)
        {
            // The message carries a closing slash although the folder was passed without one.
            EXPECT_EQ(error.message(), "Error traversing " + folder + "/");
        }
    }
}

// ---------------------------------------------------------------------------------------
// The per-thread listing cache

namespace {

// Lists a folder, adds a file, lists it again, then lists it once more with a trailing slash,
// keeping the three counts. Being a Runnable, the same sequence can run on a Poco thread or be
// called directly. When it runs on a thread, the job must outlive it and the counts may be read
// only after the join.
class ListingTwice : public Poco::Runnable
{
public:
    ListingTwice(const std::string& folder, bool useCache) : _folder(folder), _useCache(useCache) {}

    void run() override
    {
        FileInfoProvider& provider = FileInfoProvider::instance();
        first = provider.fileInfoForDirectoryItems(_folder, 0, _useCache).size();
        // Makes a stale result visible: a cached second listing repeats the first count, a fresh
        // one is higher by one.
        writeFile(_folder + "/added", "new");
        second = provider.fileInfoForDirectoryItems(_folder, 0, _useCache).size();
        withSlash = provider.fileInfoForDirectoryItems(_folder + "/", 0, _useCache).size();
    }

    size_t first = 0;
    size_t second = 0;
    size_t withSlash = 0;

private:
    std::string _folder;
    bool _useCache;
};

} // namespace

TEST(FileInfoProvider, CachedListingOnAPocoThreadKeepsTheFirstResult)
{
    TempDir dir;
    writeFile(dir.file("a"), "a");
    ListingTwice job(dir.path(), true);
    Poco::Thread thread;
    thread.start(job);
    thread.join();
    EXPECT_EQ(job.first, 1u);
    EXPECT_EQ(job.second, 1u);
    // The path with a '/' is a key of its own, listed afresh.
    EXPECT_EQ(job.withSlash, 2u);
}

TEST(FileInfoProvider, ListingsAreFreshWithoutCacheOrOffPocoThreads)
{
    TempDir dir;
    writeFile(dir.file("a"), "a");
    {
        ListingTwice job(dir.path(), false);
        Poco::Thread thread;
        thread.start(job);
        thread.join();
        EXPECT_EQ(job.second, 2u);
    }
    ::unlink(dir.file("added").c_str());
    // With the added file removed, the folder is back to one entry. This run asks for the cache,
    // but outside a Poco thread the second listing still sees the new file and counts 2.
    ListingTwice onMainThread(dir.path(), true);
    onMainThread.run();
    EXPECT_EQ(onMainThread.first, 1u);
    EXPECT_EQ(onMainThread.second, 2u);
}

// ---------------------------------------------------------------------------------------
// Single paths and symbolic links

TEST(FileInfoProvider, MissingPathRaisesFileNotFound)
{
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    // A path below a plain file and an empty path count as missing too, and raise the same
    // exception as an absent name.
    for (const std::string& path : {dir.file("absent"), dir.file("plain/below"), std::string()})
        EXPECT_THROW(FileInfoProvider::instance().fileInfoForPath(path, 0), Poco::FileNotFoundException) << path;
}

TEST(FileInfoProvider, PathRecordNamesTheLastComponent)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    // A trailing slash is dropped from the name but kept in the path, and the root, which has no
    // last component, is named "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("folder"), "folder"}, {dir.file("folder") + "/", "folder"}, {"/", "/"}};
    for (const auto& c : cases)
    {
        const FileInfo info = FileInfoProvider::instance().fileInfoForPath(c.first, 0);
        EXPECT_EQ(info.name.str(), c.second) << c.first;
        EXPECT_EQ(info.path.str(), c.first);
        EXPECT_TRUE(info.isDirectory);
    }
}

// Each relative hop of a chain is taken from the folder of the link that holds it.
TEST(FileInfoProvider, RelativeLinksResolveAgainstTheirOwnFolder)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("sub/deeper").c_str(), 0755), 0);
    writeFile(dir.file("top.txt"), "top level");
    writeFile(dir.file("sub/target.txt"), "in sub");
    // A decoy beside the working directory's would-be target, so a wrong base shows.
    writeFile(dir.file("target.txt"), "decoy at the top");
    makeLink("target.txt", dir.file("sub/same-folder"));
    makeLink("../top.txt", dir.file("sub/parent"));
    // The longest chain goes from sub/chain to sub/next, then to sub/deeper/last, and ends at
    // top.txt two folders up from there. Its hops start in different folders, so one fixed base
    // for all of them would miss the file.
    makeLink("next", dir.file("sub/chain"));
    makeLink("deeper/last", dir.file("sub/next"));
    makeLink("../../top.txt", dir.file("sub/deeper/last"));
    makeLink(dir.file("sub/target.txt"), dir.file("absolute"));
    makeLink("sub", dir.file("folder-link"));

    // The working directory belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    const std::string workingDirectory = realPath(".");
    // Standing in the top folder exposes a wrong base: "target.txt" taken from here is the 16-byte
    // decoy, while the one in sub has 6 bytes.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    for (const char* link : {"sub/same-folder", "sub/parent", "sub/chain", "absolute", "folder-link"})
    {
        SCOPED_TRACE(link);
        const std::string linkPath = dir.file(link);
        const FileInfo info = FileInfoProvider::instance().fileInfoForPath(linkPath, RESOLVE);
        EXPECT_TRUE(info.isSymbolicLink);
        EXPECT_EQ(realPath(info.linkTarget.str()), trimmed(runCommand("readlink -f " + shellQuote(linkPath)).output));
        EXPECT_EQ(std::to_string(info.size), trimmed(runCommand("stat -L -c %s " + shellQuote(linkPath)).output));
        EXPECT_EQ(info.isDirectory, std::string(link) == "folder-link");
    }
    // A relative link path is resolved from the working directory, like every relative path.
    const FileInfo relative = FileInfoProvider::instance().fileInfoForPath("sub/same-folder", RESOLVE);
    // The target is joined to the folder part of the link path as it was given, so a relative
    // request yields a relative target.
    EXPECT_EQ(relative.linkTarget, "sub/target.txt");
    EXPECT_EQ(relative.size, std::string("in sub").size());
    ASSERT_EQ(::chdir(workingDirectory.c_str()), 0);
}

TEST(FileInfoProvider, LinkCyclesAreDescribedAsDanglingLinks)
{
    TempDir dir;
    makeLink("self", dir.file("self"));
    makeLink("two-b", dir.file("two-a"));
    makeLink("two-a", dir.file("two-b"));
    makeLink("three-b", dir.file("three-a"));
    makeLink("three-c", dir.file("three-b"));
    makeLink("three-a", dir.file("three-c"));
    // This link is not part of a cycle itself but leads into one, so a check that only looks for a
    // return to the starting link would never stop on it.
    makeLink("three-a", dir.file("into-cycle"));

    for (const char* name : {"self", "two-a", "three-a", "three-b", "three-c", "into-cycle"})
    {
        SCOPED_TRACE(name);
        const FileInfo info = FileInfoProvider::instance().fileInfoForPath(dir.file(name), RESOLVE);
        struct stat own;
        ASSERT_EQ(::lstat(dir.file(name).c_str(), &own), 0);
        EXPECT_TRUE(info.isSymbolicLink);
        EXPECT_FALSE(info.isDirectory);
        EXPECT_FALSE(info.linkTarget.empty());
        // The size is the link's own, as lstat reports it: 4 for "self", the length of its target
        // text.
        EXPECT_EQ(info.size, static_cast<Poco::UInt64>(own.st_size));
    }
    const List<FileInfo> items = FileInfoProvider::instance().fileInfoForDirectoryItems(dir.path(), RESOLVE, false);
    // A cycle neither stops the listing nor removes entries; all seven links are present.
    EXPECT_EQ(items.size(), 7u);
}

// ---------------------------------------------------------------------------------------
// Times and permissions

TEST(FileInfoProvider, TimesComeFromTheNodeWithMillisecondResolution)
{
    TempDir dir;
    const std::string path = dir.file("dated");
    writeFile(path, "x");
    // The two times differ so that mixing them up would show, and their fractions test the
    // resolution.
    ASSERT_EQ(runCommand("touch -m -d '2001-02-03 04:05:06.789123 UTC' " + shellQuote(path)).exitCode, 0);
    ASSERT_EQ(runCommand("touch -a -d '2002-03-04 05:06:07.5 UTC' " + shellQuote(path)).exitCode, 0);

    const FileInfo info = FileInfoProvider::instance().fileInfoForPath(path, 0);
    // The microseconds are cut off, not kept: .789123 seconds becomes .789000.
    EXPECT_EQ(info.modificationTime.epochMicroseconds(), 981173106789000LL);
    EXPECT_EQ(info.accessTime.epochMicroseconds(), 1015218367500000LL);

    // Touch cannot set the birth time, so it is read back from stat, which prints 0 or "-" when it
    // is unknown. In that case the test asks only that creation is not later than modification.
    const std::string birth = trimmed(runCommand("stat -c %W " + shellQuote(path)).output);
    if (birth != "0" && birth != "-")
        EXPECT_EQ(info.creationTime.epochTime(), std::atoll(birth.c_str()));
    else
        EXPECT_LE(info.creationTime, info.modificationTime);
}

// The shell's test builtin asks the kernel for the effective user the same way.
TEST(FileInfoProvider, PermissionsAgreeWithTestForTheEffectiveUser)
{
    TempDir dir;
    // The test's own user owns these files, so for an ordinary user only the owner digit counts:
    // 0070 grants nothing, even to a member of the file's group.
    const std::vector<mode_t> modes = {0000, 0400, 0200, 0100, 0700, 0040, 0004, 0070, 0007, 0755, 0555};
    for (mode_t mode : modes)
    {
        // The mode is written in decimal, so 0400 gives "mode256" and 0000 gives "mode0", the name
        // used again below.
        const std::string path = dir.file("mode" + std::to_string(mode));
        // The content has to be written before chmod, because afterwards an ordinary user could
        // not open some of these files for writing.
        writeFile(path, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const FileInfo info = FileInfoProvider::instance().fileInfoForPath(path, 0);
        const std::string quoted = shellQuote(path);
        SCOPED_TRACE(mode);
        EXPECT_EQ(info.isReadable, runCommand("test -r " + quoted).exitCode == 0);
        EXPECT_EQ(info.isWritable, runCommand("test -w " + quoted).exitCode == 0);
        EXPECT_EQ(info.isExecutable, runCommand("test -x " + quoted).exitCode == 0);
    }
    // Root may read and write whatever the mode says, but may execute a file only if at least one
    // execute bit is set.
    if (::geteuid() == 0)
    {
        const FileInfo locked = FileInfoProvider::instance().fileInfoForPath(dir.file("mode0"), 0);
        EXPECT_TRUE(locked.isReadable);
        EXPECT_TRUE(locked.isWritable);
        EXPECT_FALSE(locked.isExecutable);
    }
}

// A group that is only one of the user's supplementary groups still grants its bits.
TEST(FileInfoProvider, SupplementaryGroupsGrantGroupPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take on another user and groups";
    TempDir dir;
    // The child gives up root and must still be able to reach the files inside this folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The kernel accepts numeric ids without matching accounts. The groups differ so that access
    // to shared can come only from the supplementary group, and foreign belongs to a group the
    // child does not hold.
    const uid_t owner = 61001, user = 61002;
    const gid_t fileGroup = 62001, primaryGroup = 62002, otherGroup = 62003;
    const std::string shared = dir.file("shared"), foreign = dir.file("foreign");
    writeFile(shared, "x");
    writeFile(foreign, "x");
    ASSERT_EQ(::chown(shared.c_str(), owner, fileGroup), 0);
    ASSERT_EQ(::chown(foreign.c_str(), owner, otherGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0640), 0);

    // Giving up root cannot be undone, so it happens in a child process. The child leaves through
    // _exit, which runs no destructors, so only the parent's copy of dir cleans up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const gid_t groups[] = {fileGroup};
        // The user id must change last, since setting the groups needs the privileges that this
        // step gives away. Exit code 10 marks a failure here, apart from the checks below.
        if (::setgroups(1, groups) != 0 || ::setresgid(primaryGroup, primaryGroup, primaryGroup) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(10);
        int failures = 0;
        try
        {
            const FileInfo granted = FileInfoProvider::instance().fileInfoForPath(shared, 0);
            const FileInfo refused = FileInfoProvider::instance().fileInfoForPath(foreign, 0);
            // Each check adds its own bit, so the exit code tells which ones failed: 5 would mean
            // that shared was unreadable and foreign readable. 0640 gives the group no write
            // access, hence the middle check.
            failures += granted.isReadable ? 0 : 1;
            failures += granted.isWritable ? 2 : 0;
            failures += refused.isReadable ? 4 : 0;
        }
        catch (...)
        {
            failures = 9;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
