// Puts itself between the process and its standard error: descriptor 2 becomes a pipe that
// a thread of its own reads, handing every complete line to the registered callbacks (which
// may rewrite or empty it) and writing what is left to the standard error saved before. All
// state is static; callbacks may be registered on any thread, before or after init().
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Core {

class ConsoleLogPostProcessor
{
public:
    // Sees one line, line feed included; may change it, or empty it to drop it.
    typedef void (*StandardErrorCallback)(Foundation::String& line);

    // Redirects descriptor 2 into the pipe and starts the "StdErr PostProcessor" thread.
    // Does nothing while a capture is running. Raises Poco::SystemException when the
    // descriptors cannot be set up (standard error is then left as it was).
    static void init();

    // The capture loop. It ends when the pipe reports the end of the stream (every write end,
    // descriptor 2 included, was closed) or a read error; the saved standard error then
    // takes descriptor 2 back, unless someone else has put a file there meanwhile.
    static void runStandardError(void* argument);

    // Appends callback; registered twice, it is called twice.
    static void registerStandardErrorCallback(StandardErrorCallback callback);

    // Removes the first registration of callback, if any. The loop may still call it once
    // for a line it had already started on.
    static void unregisterStandardErrorCallback(StandardErrorCallback callback);

private:
    ConsoleLogPostProcessor() = delete;

    static void processLine(const Foundation::String& line, int savedStandardError);
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
