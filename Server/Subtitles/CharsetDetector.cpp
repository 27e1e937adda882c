/*
 * Feeds bytes to CharsetDetectorImpl, which does the detecting, and can run the start of a file
 * through it. Input may arrive in several pushData calls; done() must follow the last one, since
 * the name is only settled there.
 */
#include "Server/Subtitles/CharsetDetector.h"
#include "Server/Subtitles/CharsetDetectorImpl.h"

#include "Server/Foundation/FileUtil.h"

#include <cstdio>
#include <limits>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

const size_t CHUNK_SIZE = 4096;

} // namespace

CharsetDetector::CharsetDetector()
    : _impl(new CharsetDetectorImpl)
{
}

// Defined here because unique_ptr needs the complete CharsetDetectorImpl to delete it.
CharsetDetector::~CharsetDetector()
{
}

void CharsetDetector::pushData(const void* data, Poco::UInt64 length)
{
    // The detector takes 32-bit lengths: longer input goes in pieces rather than cut short.
    const char* bytes = static_cast<const char*>(data);
    const Poco::UInt64 most = std::numeric_limits<Poco::UInt32>::max();
    while (length > most)
    {
        _impl->HandleData(bytes, static_cast<Poco::UInt32>(most));
        bytes += most;
        length -= most;
    }
    _impl->HandleData(bytes, static_cast<Poco::UInt32>(length));
}

void CharsetDetector::done()
{
    _impl->DataEnd();
}

const Foundation::String& CharsetDetector::detectedCharset() const
{
    return _impl->detectedCharset();
}

Foundation::String CharsetDetector::detectFileCharset(const char* path, Poco::Int32 limit)
{
    CharsetDetector detector;
    FILE* file = Foundation::FileUtil::fopen(path, "rb");
    if (!file)
        return Foundation::String();

    Poco::Int64 remaining = limit;
    char chunk[CHUNK_SIZE];
    size_t got = std::fread(chunk, 1, sizeof(chunk), file);
    while (got > 0)
    {
        // With a limit of 10000, two full chunks leave 1808, the third is refused, and 8192 bytes
        // count. With 4096, a full first chunk is already refused, but a 100-byte file counts.
        if (limit != -1)
        {
            // A chunk that reaches the limit is left out whole.
            if (static_cast<Poco::Int64>(got) >= remaining)
                break;
            remaining -= static_cast<Poco::Int64>(got);
        }
        detector.pushData(chunk, got);
        got = std::fread(chunk, 1, sizeof(chunk), file);
    }
    // A read error also ends the loop, and the bytes read before it decide.
    std::fclose(file);
    detector.done();
    return detector.detectedCharset();
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
