// Packs everything in the Logs folder, with the newest crash reports of this program, into
// one zip file on the Desktop for support. No state besides the crash-report setting; runs
// on the caller's thread and takes no lock of the logging system.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class LogArchive
{
    TAVR_DECLARE_LOGGING("core.logArchive")

public:
    // At most this many crash reports go into an archive: the ones with the greatest names.
    static constexpr int MAX_CRASH_REPORTS = 10;

    // Writes "<short name>Logs-<yyyy-mm-dd-hh-mm-ss>.zip" on the Desktop (replacing a file of
    // that name) and returns its path; the empty string when it failed, leaving no file.
    static Foundation::String createLogArchive();

    // The folder whose files named after the running executable are added as crash reports;
    // empty (the default) adds none. The system keeps no per-user crash-report folder.
    static void setCrashReportsFolder(const Foundation::String& folder);
    static Foundation::String crashReportsFolder();

private:
    LogArchive() = delete;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
