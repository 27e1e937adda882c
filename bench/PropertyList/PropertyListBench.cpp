// Reading the music folder out of a large iTunes library against libxml2's own streaming
// reader: a library of about 100 MB (or the size in MB given as the first argument) is written
// by Python's plistlib, tracks first and "Music Folder" last. Each round parses it for
// "Music Folder" with the property-list parser and runs "xmllint --stream --noout" over it,
// in turn, with the file in the page cache; the median of the rounds' time ratios is printed.
// The goal is a ratio of at most 2.
#include "Server/Core/PropertyListParser.h"
#include "Server/Core/SimplePropertyListHandlers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Vantrell::Halvern::Apple;

namespace {

// Bytes of one track record as plistlib writes it.
const long long TRACK_BYTES = 1270;
const int ROUNDS = 5;

std::string quote(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

template <typename F>
double seconds(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    char folder[] = "/tmp/property-list-bench-XXXXXX";
    if (!mkdtemp(folder))
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string library = std::string(folder) + "/iTunes Library.xml";
    const std::string music = std::string(folder) + "/iTunes Media";
    const long long tracks = megabytes * 1000 * 1000 / TRACK_BYTES;
    run("/usr/bin/python3 " + quote(std::string(PELLORO_SOURCE_DIR) + "/tests/Server/Core/plist_documents.py") +
        " library " + quote(library) + " " + quote(music) + " " + std::to_string(tracks));
    struct stat status;
    stat(library.c_str(), &status);
    const std::string xmllint = "xmllint --stream --noout " + quote(library);
    run(xmllint); // into the page cache

    std::vector<double> ours;
    std::vector<double> stock;
    std::vector<double> ratios;
    for (int round = 0; round < ROUNDS; ++round)
    {
        SimpleStringParser::Ptr musicFolder(new SimpleStringParser);
        SimpleDictionaryParser::Ptr root(new SimpleDictionaryParser);
        root->parsers["Music Folder"] = musicFolder;
        ours.push_back(seconds([&] { PropertyListParser::parse(library, root); }));
        if (!musicFolder->hasValue)
        {
            std::fprintf(stderr, "no music folder was read\n");
            return 1;
        }
        stock.push_back(seconds([&] { run(xmllint); }));
        ratios.push_back(ours.back() / stock.back());
    }
    run("rm -rf " + quote(folder));

    std::printf("library: %.1f MB, %lld tracks\n", status.st_size / 1e6, tracks);
    std::printf("PropertyListParser       %.3f s (median of %d)\n", median(ours), ROUNDS);
    std::printf("xmllint --stream --noout %.3f s (median of %d)\n", median(stock), ROUNDS);
    std::printf("PropertyListParser/xmllint time ratio: %.2f (goal <= 2.00)\n", median(ratios));
    return 0;
}
