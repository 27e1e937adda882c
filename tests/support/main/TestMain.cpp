// The main of the test programs. It returns from main like the program does, so static
// destructors and the sanitizers' checks at exit run in every test.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 8, "Threads:") == 0)
            return std::stoi(line.substr(8));
    }
    return 0;
}

// The leak check at exit stops every thread and reads its registers; a thread of GStreamer or
// VLC that is ending just then can crash the checker's tracer. Give threads that are ending a
// moment to finish: until their number has held still for 100 ms, 3 s at most.
void letEndingThreadsFinish()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
    int count = threadCount();
    Clock::time_point still = Clock::now();
    while (count > 1 && Clock::now() < end && Clock::now() - still < std::chrono::milliseconds(100))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = threadCount();
        if (now != count)
        {
            count = now;
            still = Clock::now();
        }
    }
}

} // namespace
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    letEndingThreadsFinish();
#endif
    return result;
}
