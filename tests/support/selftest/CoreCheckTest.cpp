// CI's core check (scripts/find-cores.py, run by .ci/run after every stage): a core dump that a
// crashed program left in the tree fails the run and names the program; other files called
// "core" do not.
#include "support/Command.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

PelloroTest::CommandResult findCores(const std::string& folder)
{
    return runCommand("/usr/bin/python3 " + shellQuote(PelloroTest::sourcePath("scripts/find-cores.py")) + " " +
                      shellQuote(folder));
}

// The first bytes of a 64-bit little-endian ELF core image, without notes.
void writeCoreHeader(const std::string& path)
{
    std::string header(64, '\0');
    header.replace(0, 4, "\x7f" "ELF");
    header[4] = 2;
    header[5] = 1;
    header[6] = 1;
    header[16] = 4;
    std::ofstream(path, std::ios::binary) << header;
}

} // namespace

TEST(CoreCheck, CoreDumpLeftInTheTreeFailsAndNamesTheProgram)
{
    PelloroTest::TempDir tree;
    runCommand("mkdir -p " + shellQuote(tree.file("Server/core")) + " " + shellQuote(tree.file("build/tests")));
    std::ofstream(tree.file("Server/core.cpp")) << "int core;\n";
    std::ofstream(tree.file("build/core")) << "not a core dump\n";
    PelloroTest::CommandResult clean = findCores(tree.path());
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    EXPECT_EQ(clean.output, "");

    // A program crashes in a test's working folder with core dumps allowed, as under .ci/run.
    const std::string folder = tree.file("build/tests");
    // Only where cores land in the working folder: a core sent elsewhere (CI's own folder of
    // cores among them) would be a crash of this test's making somewhere it is counted.
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern == "core")
        runCommand("cd " + shellQuote(folder) + " && ulimit -c unlimited 2>/dev/null; (sh -c 'kill -SEGV $$'); true");
    const std::string core = folder + "/core";
    struct stat info;
    const bool kernelWroteIt = ::stat(core.c_str(), &info) == 0;
    if (!kernelWroteIt)
    {
        // This machine's core_pattern sends cores elsewhere: a core's header stands in.
        writeCoreHeader(core);
    }
    PelloroTest::CommandResult found = findCores(tree.path());
    EXPECT_EQ(found.exitCode, 1) << found.output;
    EXPECT_EQ(found.output.find(core + ": core of "), 0u) << found.output;
    if (kernelWroteIt)
    {
        EXPECT_NE(found.output.find("sh -c kill -SEGV"), std::string::npos) << found.output;
    }
}
