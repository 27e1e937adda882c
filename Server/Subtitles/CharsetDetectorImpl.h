// The detector behind CharsetDetector: uchardet's universal detector (every language filter)
// and a byte score that tells Central European windows-1250 text from Western text that
// uchardet mistakes for it. Owned by one CharsetDetector; used by one thread at a time.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

struct uchardet;

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class CharsetDetectorImpl
{
public:
    CharsetDetectorImpl();
    ~CharsetDetectorImpl();

    // Adds the score of every byte, then hands the bytes to uchardet.
    void HandleData(const char* data, Poco::UInt32 length);
    // Ends the input: uchardet's verdict, when it reached one, goes through Report.
    void DataEnd();
    // Keeps the name uchardet settled on, renamed where the text converter knows the
    // encoding under another name (see the source).
    void Report(const char* charset);
    // Starts uchardet afresh; the score stays.
    void Reset();

    const Foundation::String& detectedCharset() const { return _detectedCharset; }
    Poco::Int64 score() const { return _score; }

    // The score of each byte value: a positive sum speaks for Central European text.
    static const Poco::Int16 frequencies[256];

private:
    CharsetDetectorImpl(const CharsetDetectorImpl&) = delete;
    CharsetDetectorImpl& operator=(const CharsetDetectorImpl&) = delete;

    struct uchardet* _detector;
    Foundation::String _detectedCharset;
    Poco::Int64 _score;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
