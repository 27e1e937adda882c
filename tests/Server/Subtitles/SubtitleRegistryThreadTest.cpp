// The loader registry and the language table are filled by whichever thread asks first: eight
// threads asking at once must all see them whole, filled once.
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using Vantrell::Foundation::List;
using Vantrell::Halvern::Subtitles::Language;
using Vantrell::Halvern::Subtitles::SubtitleLoader;

TEST(SubtitleRegistries, FirstLookupsFromEightThreadsFillEachTableOnce)
{
    const int THREADS = 8;
    struct Seen
    {
        std::vector<SubtitleLoader*> loaders;
        std::string korean;
        std::string kanuri;
        size_t rows = 0;
    };
    std::vector<Seen> seen(THREADS);
    std::atomic<int> ready(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
    {
        threads.emplace_back([&, i] {
            // All start together, so that the first lookups race.
            ready.fetch_add(1);
            while (ready.load() < THREADS)
                std::this_thread::yield();
            const List<SubtitleLoader*> loaders = SubtitleLoader::getAllLoaders();
            seen[i].loaders.assign(loaders.begin(), loaders.end());
            seen[i].korean = Language::forCode(i % 2 ? "kor" : "KO").name.str();
            seen[i].kanuri = Language::forCode("kr").name.str();
            seen[i].rows = Language::languages().size();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (const Seen& s : seen)
    {
        ASSERT_EQ(s.loaders.size(), 4u);
        EXPECT_EQ(s.loaders, seen[0].loaders);
        EXPECT_EQ(std::set<SubtitleLoader*>(s.loaders.begin(), s.loaders.end()).size(), 4u);
        EXPECT_EQ(s.korean, "Korean");
        EXPECT_EQ(s.kanuri, "Kanuri");
        EXPECT_EQ(s.rows, 192u);
    }
}
