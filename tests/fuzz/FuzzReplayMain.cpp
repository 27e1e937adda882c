// Drives a fuzz target without libFuzzer, for the ordinary test build: every file of the seed
// folders given, then a bounded run of random mutations of them (byte changes, insertions, cut
// and copied ranges, splices of two seeds). A crash, an abort or an uncaught exception fails
// the run; under the address sanitizer so does a memory fault.
//   fuzz_<name> [-runs=N] [-seed=N] [-max_len=N] <file or folder>...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <csignal>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

typedef std::vector<std::uint8_t> Bytes;

// The input being run, shown when it brings the process down so that it can be kept as a seed.
const Bytes* currentInput = nullptr;

void showInput(int signal)
{
    if (currentInput)
    {
        std::fprintf(stderr, "\nthe input that failed (%zu bytes, C escapes):\n\"", currentInput->size());
        for (std::uint8_t byte : *currentInput)
        {
            if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\')
                std::fputc(byte, stderr);
            else
                std::fprintf(stderr, "\\x%02x\"\"", byte);
        }
        std::fprintf(stderr, "\"\n");
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Bytes& input)
{
    // A copy of exactly the input's size, so a read past its end lands outside the block.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
    std::copy(input.begin(), input.end(), copy.get());
    currentInput = &input;
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    currentInput = nullptr;
}

Bytes mutate(Bytes input, const std::vector<Bytes>& seeds, std::mt19937& random, std::size_t maxLength)
{
    auto below = [&random](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    static const std::uint8_t INTERESTING[] = {0, 1, 0x7f, 0x80, 0xff, '<', '>', '"', '\n', '{', '}', ':', ',', '%', '\\'};
    for (std::size_t steps = 1 + below(4); steps > 0; --steps)
    {
        switch (below(7))
        {
        case 0: // one byte changed
            if (!input.empty())
                input[below(input.size())] = static_cast<std::uint8_t>(below(256));
            break;
        case 1: // one bit flipped
            if (!input.empty())
                input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 2: // a byte that parsers look for, inserted
            input.insert(input.begin() + below(input.size() + 1), INTERESTING[below(sizeof(INTERESTING))]);
            break;
        case 3: // a range cut out
            if (!input.empty())
            {
                const std::size_t at = below(input.size());
                input.erase(input.begin() + at, input.begin() + at + below(std::min<std::size_t>(input.size() - at, 64) + 1));
            }
            break;
        case 4: // a range repeated
            if (!input.empty())
            {
                const std::size_t at = below(input.size());
                const Bytes piece(input.begin() + at, input.begin() + at + below(std::min<std::size_t>(input.size() - at, 64) + 1));
                input.insert(input.begin() + below(input.size() + 1), piece.begin(), piece.end());
            }
            break;
        case 5: // the tail of another seed spliced on
        {
            const Bytes& other = seeds[below(seeds.size())];
            input.resize(below(input.size() + 1));
            input.insert(input.end(), other.begin() + below(other.size() + 1), other.end());
            break;
        }
        default: // cut short
            input.resize(below(input.size() + 1));
            break;
        }
    }
    if (input.size() > maxLength)
        input.resize(maxLength);
    return input;
}

} // namespace

int main(int argc, char** argv)
{
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal, showInput);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    long runs = 1000;
    unsigned seed = 1;
    std::size_t maxLength = 65536;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.rfind("-runs=", 0) == 0)
            runs = std::atol(argument.c_str() + 6);
        else if (argument.rfind("-seed=", 0) == 0)
            seed = static_cast<unsigned>(std::atol(argument.c_str() + 6));
        else if (argument.rfind("-max_len=", 0) == 0)
            maxLength = static_cast<std::size_t>(std::atol(argument.c_str() + 9));
        else if (std::filesystem::is_directory(argument))
        {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(argument))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files)
                seeds.push_back(readFile(file));
        }
        else if (std::filesystem::is_regular_file(argument))
            seeds.push_back(readFile(argument));
        else
        {
            std::fprintf(stderr, "no such input: %s\n", argument.c_str());
            return 2;
        }
    }
    if (seeds.empty())
        seeds.push_back(Bytes());

    for (const Bytes& input : seeds)
        run(input);
    std::mt19937 random(seed);
    for (long i = 0; i < runs; ++i)
        run(mutate(seeds[i % seeds.size()], seeds, random, maxLength));
    std::printf("%zu seeds and %ld mutations ran\n", seeds.size(), runs);
    return 0;
}
