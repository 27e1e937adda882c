// The logging-profiles sink of the engine: a file whose name begins with "memory." becomes an
// in-memory log of 1000 messages, every other file a log-file or console profile. Shared,
// reference counted; see LoggingProfilesSink for threads. The engine host sets it up once,
// after the default run loop exists and before its other threads start:
//
//     AutoPtr<PocoLoggingProfilesSink> sink(new PocoLoggingProfilesSink());
//     CategoryManager::instance().registerSink(sink.get());   // the manager keeps it
//     // GStreamer start-up with the sink (see GStreamerLogging.h), then:
//     sink->reloadProfiles(Foundation::String(), false);       // the resources' profiles
#pragma once

#include "Server/Core/LoggingProfilesSink.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class PocoLoggingProfilesSink : public LoggingProfilesSink
{
public:
    // How many messages each memory profile keeps.
    static constexpr int MEMORY_LOG_CAPACITY = 1000;

    PocoLoggingProfilesSink();

protected:
    ~PocoLoggingProfilesSink() override;

    LoggingProfile* newLoggingProfile(const Foundation::String& profileName,
                                      const Foundation::String& fileName) override;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
