/*
 * Support code for conversion tests, in three parts that meet in the tests. A loader resolves item
 * ids to paths through a mutex-guarded map from share id to folder, so a share has to be
 * registered before its items resolve. A one-time setup brings up GStreamer, the components and a
 * main loop thread. The remaining helpers build item ids, generate small movies from ffmpeg
 * options and read back a stream's name.
 */
#include "ConversionTestSupport.h"

#include "Server/Core/PathManager.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "support/GstTest.h"
#include "support/MainLoopThread.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <fstream>
#include <mutex>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;

namespace ConversionTest {

namespace {

const char* const RELATIVE_PATH = "RelativePath";
const char* const SHARE = "Share";

} // namespace

// Registering the same share id again replaces its folder.
void ShareFolderLoader::setShareFolder(const std::string& shareId, const std::string& folder)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _folders[shareId] = folder;
}

bool ShareFolderLoader::canHandle(const ItemId& itemId) const
{
    return itemId.loaderId == "FileSystemLoader";
}

// Fills in an error result at once instead of loading. The watcher is owned by this call, so it is
// deleted even though nothing is watched.
void ShareFolderLoader::load(const ItemId&, const LoadSettings&, LoadResult& result, ModificationWatcher* watcher)
{
    delete watcher;
    result.setProperty(PROP_ERROR_MESSAGE, Value("Not supported"));
}

void ShareFolderLoader::deleteModificationWatcher(ModificationWatcher* watcher)
{
    delete watcher;
}

// Nothing to cancel, since load() finishes before it returns.
void ShareFolderLoader::cancelLoad(const ItemId&)
{
}

// Joins folder and relative path with a slash: share "a" mapped to "/tmp/x" with "m.mkv" gives
// "/tmp/x/m.mkv". An empty relative path gives the folder itself, an unregistered share an empty
// string. The result is built while the lock is still held.
String ShareFolderLoader::itemPath(const ItemId& itemId) const
{
    const std::string share = itemId.property(SHARE, Value()).string().str();
    const std::string relative = itemId.property(RELATIVE_PATH, Value()).string().str();
    Poco::FastMutex::ScopedLock lock(_mutex);
    const auto it = _folders.find(share);
    if (it == _folders.end())
        return String();
    return relative.empty() ? String(it->second) : String(it->second + "/" + relative);
}

// Every user id passes except "stranger", which lets a test provoke a refusal.
bool ShareFolderLoader::checkAccess(const ItemId&, const String& userId) const
{
    return userId != "stranger";
}

void ensureEngine()
{
    static std::once_flag once;
    static PelloroTest::MainLoopThread* loop = nullptr;
    // Later calls return without repeating the setup, and concurrent callers wait until it is
    // done. An exception that escapes leaves the flag unset, so the next call tries again.
    std::call_once(once, [] {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::Exception&)
        {
            // Already running.
        }
        // Bus watches of the jobs and the analyser run here for the rest of the program.
        loop = new PelloroTest::MainLoopThread;
        // The loop object is never deleted, so the thread is not torn down by a static destructor
        // at exit.
        loop->start();
    });
}

ItemId fileItemId(const std::string& shareId, const std::string& relativePath)
{
    return Vantrell::Halvern::Model::FileSystemLoader::createItemId(shareId, relativePath);
}

std::string shortMovie()
{
    return PelloroTest::mediaFixture(
        "conversion-3s.mkv",
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 3 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a ac3 -ac 2");
}

std::string subtitledMovie()
{
    // Static, so the folder outlives this call.
    static PelloroTest::TempDir folder;
    const std::string subtitles = folder.file("cues.srt");
    {
        std::ofstream out(subtitles);
        for (int i = 0; i < 10; ++i)
        {
            // One two-second cue every three seconds: i = 3 gives cue 4 from 00:00:09 to 00:00:11.
            // The last ends at 29, within the 30-second movie.
            const int start = i * 3;
            out << i + 1 << "\n00:00:" << (start < 10 ? "0" : "") << start << ",000 --> 00:00:"
                << (start + 2 < 10 ? "0" : "") << start + 2 << ",000\nLine " << i + 1 << "\n\n";
        }
    }
    // The explicit maps take video, audio and subtitles from one input each. The output offset
    // moves all timestamps up by five seconds, so the movie does not start at zero.
    return PelloroTest::mediaFixture(
        "conversion-30s-subtitled.mkv",
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -i " + subtitles +
            " -map 0:v -map 1:a -map 2:s -t 30 -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a ac3 -ac 2 "
            "-c:s srt -output_ts_offset 5");
}

// An empty result can mean no media info, no stream of that type, or a first stream without a
// name.
std::string streamName(const std::string& path, MediaInfo::Stream::Type type)
{
    const Vantrell::Foundation::FileInfo file =
        Vantrell::Foundation::FileInfoProvider::instance().fileInfoForPath(path, 3);
    const MediaInfo::Ptr info = Vantrell::Halvern::Model::MediaInfoService::instance().getMediaInfo(file, true, false);
    if (!info)
        return std::string();
    const Vantrell::Foundation::Vector<MediaInfo::Stream::Ptr> streams = info->streamsOfType(type);
    return streams.empty() ? std::string() : streams.get().front()->name.str();
}

} // namespace ConversionTest
