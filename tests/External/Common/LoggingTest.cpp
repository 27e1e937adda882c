#include "External/Common/Logging.h"

#include "support/Command.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using Vantrell::Halvern::External::Logging;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(ProtocolLog, LinesHaveTheDateTheNamePaddedTo24ThePriorityAndTheText)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("encoding-client.log");
    Logging::init(path);
    Logging::getLogger("encoder-process").information("Starting x (a, b)");
    Logging::getLogger("a-component-name-long-enough").warning("long");
    Logging::getLogger("server").debug("not written at the default level");
    Logging::getLogger("server").error("bad");

    std::istringstream lines(readFile(path));
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        all[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} rpc\.encoder-process {6}\[I\] Starting x \(a, b\)$)")))
        << all[0];
    // 32 characters: neither padded nor cut.
    EXPECT_NE(all[1].find(" rpc.a-component-name-long-enough [W] long"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find(" rpc.server" + std::string(14, ' ') + " [E] bad"), std::string::npos) << all[2];
}

TEST(ProtocolLog, LoggersMadeBeforeInitWriteToTheFileToo)
{
    PelloroTest::TempDir dir;
    Poco::Logger& early = Logging::getLogger("early");
    Logging::init(dir.file("x.log"));
    early.notice("hello");
    EXPECT_NE(readFile(dir.file("x.log")).find("[N] hello"), std::string::npos);
}

// Rotation at 10 MB into gzip archives numbered from 0, at most three kept.
TEST(ProtocolLog, RotationLeavesAtMostThreeCompressedArchives)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("strevane.log");
    Logging::init(path);
    Poco::Logger& logger = Logging::getLogger("encoder");
    const std::string text(1000, 'x');

    auto archives = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
        {
            if (entry.path().filename().string() != "strevane.log")
                ++count;
        }
        return count;
    };
    // Compression runs in the background: wait (bounded) until only .gz archives are left.
    auto settle = [&] {
        for (int i = 0; i < 300; ++i)
        {
            bool plain = false;
            for (const auto& entry : fs::directory_iterator(dir.path()))
            {
                const std::string name = entry.path().filename().string();
                if (name != "strevane.log" && name.size() > 3 && name.substr(name.size() - 3) != ".gz")
                    plain = true;
            }
            if (!plain)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };

    for (int i = 0; i < 11 * 1024; ++i) // about 11 MB of lines
        logger.information(text);
    settle();
    ASSERT_TRUE(fs::exists(path + ".0.gz"));
    EXPECT_EQ(PelloroTest::runCommand("gzip -t " + PelloroTest::shellQuote(path + ".0.gz") + " 2>&1").exitCode, 0);
    EXPECT_LT(fs::file_size(path), 2u * 1024 * 1024);

    for (int round = 0; round < 4; ++round)
    {
        // The purge takes the oldest archives by modification time, which Poco reads in whole
        // seconds: of rotations within one second it may take any. Each round starts in a
        // later second, as rotations 10 MB apart do in use.
        const std::time_t settled = std::time(nullptr);
        ASSERT_TRUE(PelloroTest::waitUntil([&] { return std::time(nullptr) > settled; }, 5000));
        for (int i = 0; i < 10 * 1024 + 100; ++i)
            logger.information(text);
        settle();
        EXPECT_LE(archives(), 3) << "after rotation " << round + 2;
    }
    // Poco compresses in the background while later rotations renumber, so which older
    // suffixes survive the purge varies; the newest archive is always there.
    EXPECT_TRUE(fs::exists(path + ".0.gz"));
    EXPECT_GE(archives(), 1);
}
