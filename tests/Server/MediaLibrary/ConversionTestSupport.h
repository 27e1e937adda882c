// Shared pieces of the conversion service tests: an item loader for "FileSystemLoader" ids that
// maps each share id to a temporary folder without the share list (a stand-in for the
// file-system loader, so these tests see only the service), the engine the jobs run on
// (elements, run loop, GLib main loop), and the media fixtures. Used on the test's thread; the
// loader answers from any thread.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/MediaInfo.h"

#include <Poco/Mutex.h>

#include <map>
#include <string>

namespace ConversionTest {

// Handles "FileSystemLoader" ids of the shares it knows; refuses the user "stranger".
class ShareFolderLoader : public Vantrell::Halvern::ItemLoader
{
public:
    void setShareFolder(const std::string& shareId, const std::string& folder);

    bool canHandle(const Vantrell::Halvern::Model::ItemId& itemId) const override;
    void load(const Vantrell::Halvern::Model::ItemId& itemId, const LoadSettings& settings, LoadResult& result,
              ModificationWatcher* watcher) override;
    void deleteModificationWatcher(ModificationWatcher* watcher) override;
    void cancelLoad(const Vantrell::Halvern::Model::ItemId& itemId) override;
    Vantrell::Foundation::String itemPath(const Vantrell::Halvern::Model::ItemId& itemId) const override;
    bool checkAccess(const Vantrell::Halvern::Model::ItemId& itemId,
                     const Vantrell::Foundation::String& userId) const override;

private:
    mutable Poco::FastMutex _mutex; // guards _folders
    std::map<std::string, std::string> _folders;
};

// GStreamer with our elements, the default run loop and a GLib main loop thread, once.
void ensureEngine();

// The id of a file below the share's folder.
Vantrell::Halvern::Model::ItemId fileItemId(const std::string& shareId, const std::string& relativePath);

// 3 s of 160x120 H.264 and AC-3 stereo in Matroska.
std::string shortMovie();
// 30 s of 320x240 H.264, AC-3 stereo and SubRip subtitles in Matroska, starting at 5 s.
std::string subtitledMovie();

// The first stream of that kind in the file's media information (analysing it when needed);
// empty when there is none.
std::string streamName(const std::string& path, Vantrell::Halvern::Model::MediaInfo::Stream::Type type);

} // namespace ConversionTest
