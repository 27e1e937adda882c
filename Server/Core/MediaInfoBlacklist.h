// Guards the process against files whose analysis takes it down: each analysis is recorded
// before it starts and removed when it ends, and records left over from a previous run raise
// their path's crash level; a path above level 1 is not analysed again until the database is
// deleted. Held by the media information creator; any analysing thread may call it.
#pragma once

#include "Server/Core/DatabaseAccess.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class MediaInfoBlacklist : public Data::DatabaseAccess
{
    TAVR_DECLARE_LOGGING_OWN_TAG("core.mediaInfoBlacklist")

public:
    // "Data/MediaBlacklist.db" in the Application Support folder.
    MediaInfoBlacklist();
    // For tests: another file.
    explicit MediaInfoBlacklist(const Foundation::String& filePath);

    // True when the path crashed the process at least twice.
    bool isBlacklisted(const Foundation::String& path);
    // Records an analysis in progress; its handle, or -1 when it could not be recorded.
    Poco::Int64 startAnalyze(const Foundation::String& path);
    // Removes the record of a handle; -1 is ignored.
    void endAnalyze(Poco::Int64 id);

    Logging::Tag tavr_getLoggingTag() const { return Logging::Tag("analyze", 0); }

protected:
    ~MediaInfoBlacklist() override = default;
    void initSchema() override;

private:
    void initBlacklist();

    Poco::Mutex _blacklistLock; // taken before the base's connection lock, around every operation
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
