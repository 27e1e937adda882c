// Catches what the test program writes to its standard error (descriptor 2) while the object
// lives, by pointing the descriptor at a temporary file, and puts the real one back after.
// Header-only. Used on the test's thread; output of other threads meanwhile is caught too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace PelloroTest {

class StderrCapture
{
public:
    StderrCapture()
    {
        char path[] = "/tmp/pelloro-stderr-XXXXXX";
        _file = mkstemp(path);
        if (_file < 0)
            throw std::runtime_error("mkstemp failed");
        unlink(path);
        std::fflush(stderr);
        _saved = dup(2);
        dup2(_file, 2);
    }

    ~StderrCapture()
    {
        restore();
        close(_file);
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts the real standard error back; text() still reads what was caught.
    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(stderr);
        dup2(_saved, 2);
        close(_saved);
        _saved = -1;
    }

    // Everything caught so far.
    std::string text() const
    {
        std::fflush(stderr);
        std::string result;
        char buffer[4096];
        off_t offset = 0;
        for (;;)
        {
            const ssize_t n = pread(_file, buffer, sizeof(buffer), offset);
            if (n <= 0)
                break;
            result.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return result;
    }

private:
    int _file = -1;
    int _saved = -1;
};

} // namespace PelloroTest
