// The main of the test programs. After the tests it leaves without running static destructors:
// worker-pool threads may still be finishing a task then, and a task that meets a destroyed
// static (Poco's error-handler mutex, a logger) aborts a run whose tests all passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check normally runs at exit, which is skipped below.
    __lsan_do_leak_check();
#endif
    _exit(result);
}
