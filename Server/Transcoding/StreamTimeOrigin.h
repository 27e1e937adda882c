// How far the stream time a demuxer gives a file's first video stream lies from the running time
// of playing the file from its start: the time of the demuxer's first segment. A transport
// stream's starts at its lowest timestamp counted from its first PCR and an FLV file's at its
// first tag; Matroska's and MP4's at 0. Key-frame times and a file's initial time are running
// times, while the live pipeline cuts segments by stream time. Blocking; any thread, once
// GStreamer runs with the application's elements. What was read is kept while the file stays
// the same.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class StreamTimeOrigin
{
    TAVR_DECLARE_LOGGING("transcoding.manager")

public:
    // Nanoseconds, read into origin from the first segment the demuxer gives the file's first
    // video stream; false, with origin 0, when none came within timeoutMs (the file cannot be
    // read, has no video, or the machine was too slow). A process that runs no GStreamer, or
    // lacks the application's elements, runs no pipeline whose cuts the origin could move: 0,
    // and true.
    static bool ofFirstVideoStream(const Foundation::String& path, long timeoutMs, Poco::Int64& origin);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
