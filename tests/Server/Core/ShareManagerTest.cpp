/*
 * Exercises the process-wide share list: adding, removing, finding by id, merging by name, and the
 * revision that counts changes. The Shares fixture empties the list around each test but does not
 * reset the revision, so tests compare it with a value read at their start. The ids helper turns a
 * list into one string, which makes order part of the comparison. FolderShare's own answers are
 * checked separately, without the manager.
 */
#include "Server/Core/ShareManager.h"

#include "Server/Core/FolderShare.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::List;
using Vantrell::Foundation::Set;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::Share;
using Vantrell::Halvern::Model::ShareManager;

namespace {

// "id" of each share, in order, separated by blanks.
std::string ids(const List<Share::Ptr>& shares)
{
    std::string text;
    for (const Share::Ptr& share : shares)
        text += (text.empty() ? "" : " ") + share->shareId().str();
    return text;
}

// Each test starts and ends with an empty list in the process-wide manager.
class Shares : public ::testing::Test
{
protected:
    void SetUp() override { removeAll(); }
    void TearDown() override { removeAll(); }

    static void removeAll()
    {
        // When two shares have the same id, the first removal takes both and the second finds
        // nothing, which is harmless.
        for (const Share::Ptr& share : ShareManager::instance().allShares())
            ShareManager::instance().removeShare(share->shareId());
    }

    // Returns the pointer that was added, so a test can check that a lookup yields this very
    // object and not just an equal id.
    static Share::Ptr add(const std::string& id, const std::string& name)
    {
        Share::Ptr share(new FolderShare(id, name, "/srv/" + id));
        ShareManager::instance().addShare(share);
        return share;
    }

    ShareManager& manager = ShareManager::instance();
};

} // namespace

TEST_F(Shares, WithoutSharesEveryLookupIsEmpty)
{
    EXPECT_TRUE(manager.allShares().empty());
    for (const char* id : {"", "Movies", "ConvertedFilesShare"})
    {
        EXPECT_FALSE(manager.shareForId(id)) << id;
        EXPECT_TRUE(manager.mergedSharesForId(id).empty()) << id;
    }
}

TEST_F(Shares, MergesNamesEqualOnceLowerCasedAndTrimmed)
{
    // " movies ", "MOVIES" and "\tMovies\n" all reduce to "movies". The blank inside "Mo vies"
    // stays, which keeps that share apart, and the last pair needs lower-casing beyond ASCII.
    add("m1", "Movies");
    add("music", "Music");
    add("m2", " movies ");
    add("m3", "MOVIES");
    add("inner", "Mo vies");
    add("tab", "\tMovies\n");
    add("u1", "ÄRGER");
    add("u2", "ärger ");

    // The share asked for leads; the others follow in the order they were added.
    EXPECT_EQ("m2 m1 m3 tab", ids(manager.mergedSharesForId("m2")));
    EXPECT_EQ("m1 m2 m3 tab", ids(manager.mergedSharesForId("m1")));
    EXPECT_EQ("inner", ids(manager.mergedSharesForId("inner")));
    EXPECT_EQ("music", ids(manager.mergedSharesForId("music")));
    EXPECT_EQ("u2 u1", ids(manager.mergedSharesForId("u2")));
    // Ids, unlike names, are compared with their case, so "M1" finds nothing.
    EXPECT_EQ("", ids(manager.mergedSharesForId("M1")));
}

TEST_F(Shares, TheFirstShareOfAnIdIsFound)
{
    // Both have the id "dup", so the pointers tell them apart. Their names differ just in case,
    // which brings the second one into the merged list.
    const Share::Ptr first = add("dup", "One");
    const Share::Ptr second = add("dup", "one");
    add("other", "Other");

    EXPECT_EQ(first, manager.shareForId("dup"));
    // The found share leads; its twin follows as any other share of the same name would.
    const List<Share::Ptr> merged = manager.mergedSharesForId("dup");
    ASSERT_EQ(2u, merged.size());
    EXPECT_EQ(first, merged->front());
    EXPECT_EQ(second, merged->back());
}

TEST_F(Shares, ChangesRaiseTheRevisionAndKeepTheOrder)
{
    const Poco::UInt64 start = manager.revision();
    add("a", "A");
    add("c", "C");
    add("b", "B");
    EXPECT_EQ(start + 3, manager.revision());
    EXPECT_EQ("a c b", ids(manager.allShares()));

    // A share taken by a lookup outlives its removal.
    const Share::Ptr taken = manager.shareForId("c");
    EXPECT_TRUE(manager.removeShare("c"));
    EXPECT_EQ(start + 4, manager.revision());
    EXPECT_EQ("a b", ids(manager.allShares()));
    EXPECT_EQ("C", taken->name());
    EXPECT_FALSE(manager.shareForId("c"));

    // Nothing removed, nothing changed.
    EXPECT_FALSE(manager.removeShare("c"));
    EXPECT_EQ(start + 4, manager.revision());

    // Every share of the id goes.
    add("a", "A again");
    EXPECT_TRUE(manager.removeShare("a"));
    EXPECT_EQ("b", ids(manager.allShares()));
    // Adding made it start + 5. Removing both shares called "a" is a single change, hence start +
    // 6 and not + 7.
    EXPECT_EQ(start + 6, manager.revision());

    // A null share is refused before the list or the revision is touched.
    EXPECT_THROW(manager.addShare(Share::Ptr()), Poco::InvalidArgumentException);
    EXPECT_EQ(start + 6, manager.revision());
    EXPECT_EQ("b", ids(manager.allShares()));
}

TEST(FolderShare, AnswersWithWhatItWasMadeOf)
{
    // Without the last two arguments the share is browsable and open to anyone, even to an empty
    // user name.
    const Share::Ptr open(new FolderShare("films", "Films", "/home/ann/Films"));
    EXPECT_EQ("films", open->shareId());
    EXPECT_EQ("Films", open->name());
    EXPECT_TRUE(open->browsable());
    EXPECT_TRUE(open->indexerIds().empty());
    EXPECT_EQ("/home/ann/Films", open->bookmark().resolvePath(false));
    EXPECT_TRUE(open->checkAccess("anyone"));
    EXPECT_TRUE(open->checkAccess(""));

    // Giving a set of users limits access to exactly these names: a different case or an empty
    // name is refused.
    const Share::Ptr closed(new FolderShare("private", "Private", "/home/ann/Private", false, Set<String>{"ann", "bob"}));
    EXPECT_FALSE(closed->browsable());
    EXPECT_TRUE(closed->checkAccess("ann"));
    EXPECT_TRUE(closed->checkAccess("bob"));
    EXPECT_FALSE(closed->checkAccess("eve"));
    EXPECT_FALSE(closed->checkAccess(""));
    EXPECT_FALSE(closed->checkAccess("Ann"));
}

TEST_F(Shares, ThreadsAddAndLookUpAtOnce)
{
    const int THREADS = 8;
    const int SHARES_EACH = 40;
    const Poco::UInt64 start = manager.revision();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // t is captured by value because the loop goes on changing it. The rest may be captured by
        // reference, since the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            Poco::UInt64 seen = 0;
            for (int i = 0; i < SHARES_EACH; ++i)
            {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Both spellings reduce to "shared", so the shares of all threads end up in one
                // merged list.
                add(id, i % 2 ? " Shared" : "SHARED ");
                const Share::Ptr found = manager.shareForId(id);
                const List<Share::Ptr> merged = manager.mergedSharesForId(id);
                const Poco::UInt64 revision = manager.revision();
                // Other threads may add at any moment, so sizes and revisions have lower bounds
                // here: at least the thread's own i + 1 shares, and a revision that never goes
                // back.
                if (!found || found->shareId() != id || merged.empty() || merged->front() != found ||
                    revision < seen || manager.allShares().size() < static_cast<std::size_t>(i + 1))
                    ++failures;
                seen = revision;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(0, failures.load());
    // One step for each of the 8 x 40 = 320 additions; a lost update would leave the number short.
    EXPECT_EQ(start + THREADS * SHARES_EACH, manager.revision());
    EXPECT_EQ(static_cast<std::size_t>(THREADS * SHARES_EACH), manager.allShares().size());
    EXPECT_EQ(static_cast<std::size_t>(THREADS * SHARES_EACH), manager.mergedSharesForId("t0-0").size());
}
