// Detects the text encoding of subtitle bytes: bytes in, done(), then the encoding name
// (empty when there is no verdict). Each detector is used once, by one thread; any number
// of threads may detect at once.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class CharsetDetectorImpl;

class CharsetDetector
{
public:
    CharsetDetector();
    ~CharsetDetector();

    void pushData(const void* data, Poco::UInt64 length);
    void done();
    const Foundation::String& detectedCharset() const;

    // The encoding of a file's first limit bytes (-1: the whole file), read in 4096-byte
    // chunks of which only those that end before the limit count. Empty for a file that
    // cannot be opened, an empty file or no verdict. Never throws.
    static Foundation::String detectFileCharset(const char* path, Poco::Int32 limit);

private:
    CharsetDetector(const CharsetDetector&) = delete;
    CharsetDetector& operator=(const CharsetDetector&) = delete;

    std::unique_ptr<CharsetDetectorImpl> _impl;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
