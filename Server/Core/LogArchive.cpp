/*
 * Builds the archive in one pass: the whole Logs tree first, then the matching crash reports, then
 * a rename into place. Failures arrive as exceptions and end in one spot, which deletes the
 * partial file and returns an empty path; a Poco exception from the crash-report step is only
 * logged. The crash-report folder is the only shared state, and its mutex is held just while the
 * string is copied.
 */
#include "Server/Core/LogArchive.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/PathManager.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Mutex.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::String;

namespace {

Poco::FastMutex settingMutex; // guards crashReports
std::string crashReports;

// Every file below folder, by its path relative to root, in name order.
void addFolder(Poco::Zip::Compress& zip, const Poco::Path& folder, const Poco::Path& relative)
{
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        Poco::Path path(folder, name);
        Poco::Path entry(relative, name);
        Poco::File file(path);
        // Anything that is neither a directory nor a regular file is skipped, and an empty folder
        // adds no entry.
        if (file.isDirectory())
        {
            path.makeDirectory();
            entry.makeDirectory();
            addFolder(zip, path, entry);
        }
        else if (file.isFile())
        {
            zip.addFile(path, entry, Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
        }
    }
}

// Runs on the failure path, so no exception may escape: a file that can't be deleted stays, and
// the caller still gets its empty result.
void removeQuietly(const std::string& path)
{
    try
    {
        Poco::File file(path);
        if (file.exists())
            file.remove();
    }
    catch (...)
    {
    }
}

} // namespace

void LogArchive::setCrashReportsFolder(const String& folder)
{
    Poco::FastMutex::ScopedLock guard(settingMutex);
    crashReports = folder.str();
}

String LogArchive::crashReportsFolder()
{
    Poco::FastMutex::ScopedLock guard(settingMutex);
    return crashReports;
}

String LogArchive::createLogArchive()
{
    // Written under a hidden name beside the target and renamed only when complete, so a
    // failure never leaves a broken archive on the Desktop.
    std::string partial;
    try
    {
        std::string stamp = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S");
        // For example, "2031-04-05 06:07:08" becomes "2031-04-05-06-07-08", which puts no space or
        // colon in the file name.
        std::replace(stamp.begin(), stamp.end(), ' ', '-');
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const String fileName = Core::InfoUtil::instance().shortApplicationName() + "Logs-" + stamp + ".zip";
        const String path = PathManager::instance().getPath(PathManager::DesktopPath, fileName, false);
        // Set before the file is opened; while it is still empty, the cleanup at the end has
        // nothing to delete.
        partial = Poco::Path(Poco::Path(path.str()).parent(), "." + fileName.str() + ".part").toString();

        std::ofstream output(partial, std::ios::binary | std::ios::trunc);
        if (!output)
            throw Poco::CreateFileException(partial);
        // The second argument tells Poco that output can seek. Declared after output, zip is
        // destroyed before the stream it writes to.
        Poco::Zip::Compress zip(output, true);

        const Poco::Path logs(PathManager::instance().getPath(PathManager::LogsPath, false).str());
        if (!Poco::File(logs).isDirectory())
            throw Poco::FileNotFoundException(logs.toString());
        addFolder(zip, logs, Poco::Path());

        const std::string reports = crashReportsFolder().str();
        if (!reports.empty())
        {
            try
            {
                const std::string program =
                    Poco::Path(PathManager::instance().getPath(PathManager::ExecutablePath, false).str()).getBaseName();
                std::vector<std::string> names;
                Poco::File(reports).list(names);
                // Keeps the names that begin with the executable's base name; a name shorter than
                // that never matches.
                names.erase(std::remove_if(names.begin(), names.end(),
                                           [&](const std::string& name) { return name.compare(0, program.size(), program) != 0; }),
                            names.end());
                std::sort(names.begin(), names.end());
                // With 13 matches the first 3 in name order go and the last 10 stay. The size
                // check keeps the iterator arithmetic inside the vector.
                if (names.size() > static_cast<size_t>(MAX_CRASH_REPORTS))
                    names.erase(names.begin(), names.end() - MAX_CRASH_REPORTS);
                for (const std::string& name : names)
                {
                    zip.addFile(Poco::Path(reports + "/" + name), Poco::Path(name), Poco::Zip::ZipCommon::CM_DEFLATE,
                                Poco::Zip::ZipCommon::CL_MAXIMUM);
                }
            }
            catch (const Poco::Exception& e)
            {
                TAVR_STATIC_ERROR("Unexpected exception while gathering crash reports: %s", e.displayText().c_str());
            }
        }

        // Closing zip writes its central directory and closing output flushes the rest. The stream
        // reports failure by its state, so a full disk may show only in the check before the
        // rename.
        zip.close();
        output.close();
        if (!output)
            throw Poco::WriteFileException(partial);
        Poco::File(partial).renameTo(path.str());
        return path;
    }
    catch (const Poco::Exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception while zipping and copying logs: %s", e.displayText().c_str());
    }
    catch (...)
    {
    }
    // Leaving the try block has already closed the stream, so the file is no longer open here.
    if (!partial.empty())
        removeQuietly(partial);
    return String();
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
