/*
 * Decides what stands behind a log file: a bounded in-memory log or a PocoLoggingProfile, which
 * itself tells console names from file names.
 */
#include "Server/Core/PocoLoggingProfilesSink.h"

#include "Server/Core/MemoryLoggingProfile.h"
#include "Server/Core/PocoLoggingProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::String;

PocoLoggingProfilesSink::PocoLoggingProfilesSink() {}

PocoLoggingProfilesSink::~PocoLoggingProfilesSink() {}

LoggingProfile* PocoLoggingProfilesSink::newLoggingProfile(const String& profileName, const String& fileName)
{
    // The file name decides, though both profiles are built with the profile name.
    if (fileName.str().compare(0, 7, "memory.") == 0)
        return new MemoryLoggingProfile(profileName, MEMORY_LOG_CAPACITY);
    return new PocoLoggingProfile(profileName);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
