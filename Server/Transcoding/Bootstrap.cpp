#include "Server/Transcoding/Bootstrap.h"

#include "External/Common/Logging.h"
#include "Server/Core/GStreamerLogging.h"
#include "Server/Core/Logging.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/FileUtil.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Plugins/Encoders/CoreAudioAacEncoder.h"
#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtsdemux.h"
#include "Server/Transcoding/Plugins/MpegTSMux/mpegtsmux.h"
#include "Server/Transcoding/Plugins/Other/AacTransform.h"
#include "Server/Transcoding/Plugins/Other/Ac3StreamTransform.h"
#include "Server/Transcoding/Plugins/Other/AudioTimestampCorrector.h"
#include "Server/Transcoding/Plugins/Other/BufferMerge.h"
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/Vc1Parse.h"
#include "Server/Transcoding/Plugins/Other/YV12Converter.h"
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;

namespace {

// Gives the start-up's log lines a category of their own.
class BootstrapLog
{
    TAVR_DECLARE_LOGGING("transcoding.bootstrap")

public:
    static void warning(const char* what, const String& detail)
    {
        TAVR_STATIC_WARNING("%s: %s", what, detail.c_str());
    }
};

const char* const CACHE_VERSION_FILE = "Cache/cacheVersion";
const char* const REGISTRY_FILE = "Cache/GStreamerCache64.bin";
const char* const CACHE_FILES[] = {
    "Cache/GStreamerCache32.bin",
    "Cache/GStreamerCache64.bin",
    "Cache/Strevane/GStreamerCache32.bin",
    "Cache/Strevane/GStreamerCache64.bin",
};

void removeFile(const String& path)
{
    try
    {
        Poco::File(path.str()).remove(false);
    }
    catch (...)
    {
    }
}

// putenv keeps the very text it is given, so the copy lives for the rest of the process.
void putEnvironment(const String& assignment)
{
    putenv(strdup(assignment.c_str()));
}

// Throws the registry caches away when they were built for another executable. An empty hash
// (an executable that cannot be read) never counts as current: it would match a missing
// version file.
void refreshRegistryCaches()
{
    PathManager& paths = PathManager::instance();
    const String versionPath = paths.getPath(PathManager::ApplicationSupportPath, CACHE_VERSION_FILE, false);
    const String hash = Vantrell::Halvern::Model::ResourceHash::forFile(paths.getPath(PathManager::ExecutablePath, false));
    const String stored = String::fromFile(versionPath, String::ENCODING_UTF8);
    if (!hash.empty() && stored == hash)
        return;

    for (const char* file : CACHE_FILES)
        removeFile(paths.getPath(PathManager::ApplicationSupportPath, file, false));
    if (hash.empty())
    {
        removeFile(versionPath);
        return;
    }
    // The folder is made here: on a first start it does not exist yet, and without the
    // version file the next start would throw the new caches away again.
    FILE* file = Vantrell::Foundation::FileUtil::fopen(
        paths.getPath(PathManager::ApplicationSupportPath, CACHE_VERSION_FILE, true), "wb");
    if (file)
    {
        fwrite(hash.data(), 1, hash.size(), file);
        fclose(file);
    }
}

void setPluginEnvironment()
{
    PathManager& paths = PathManager::instance();
    putEnvironment("GST_REGISTRY=" + paths.getPath(PathManager::ApplicationSupportPath, REGISTRY_FILE, true));

    // Only a bundle that brings its own scanner brings its own plug-ins. No per-user plug-in
    // folder goes on GST_PLUGIN_PATH: whatever native code lands there would be loaded.
    const String scanner = paths.getPath(PathManager::ResourcesPath, "bin/gst-plugin-scanner", false);
    if (Poco::File(scanner.str()).exists())
    {
        putEnvironment("GST_PLUGIN_SYSTEM_PATH=" + paths.getPath(PathManager::ResourcesPath, "plugins/gst/", false));
        const String assignment = "GST_PLUGIN_SCANNER=" + scanner;
        putEnvironment(assignment);
        fprintf(stderr, "%s\n", assignment.c_str());
    }
}

void registerElement(gboolean (*registration)(), const char* name)
{
    if (!registration())
        BootstrapLog::warning("Couldn't register element", name);
}

} // namespace

void Bootstrap::preInit(Vantrell::Halvern::Logging::LoggingProfilesSink* sink, int argc, char** argv)
{
    Vantrell::Halvern::Logging::initGStreamerLoggingPre(sink);
    try
    {
        refreshRegistryCaches();
        setPluginEnvironment();
    }
    catch (const Poco::Exception& e)
    {
        // GStreamer still starts without a usable cache; it scans its plug-ins every time.
        BootstrapLog::warning("Couldn't prepare the GStreamer registry cache", e.displayText());
    }

    gst_init(&argc, &argv);
    // GStreamer's messages now reach only the engine's log function.
    gst_debug_remove_log_function(nullptr);
    Vantrell::Halvern::Logging::initGStreamerLoggingPost(sink);
}

void Bootstrap::init(int, char**)
{
    try
    {
        const String logPath = PathManager::instance().getPath(PathManager::LogsPath, "encoding-client.log", true);
        Vantrell::Halvern::External::Logging::init(logPath.str());
    }
    catch (const Poco::Exception& e)
    {
        BootstrapLog::warning("Couldn't open the encoder-client log", e.displayText());
    }
    registerComponents();
    // Built now so that the decoder ranks apply before the first pipeline plugs decoders.
    try
    {
        Vantrell::Halvern::Transcoding::TranscodingPreferences::instance();
    }
    catch (const Poco::Exception& e)
    {
        BootstrapLog::warning("Couldn't load the transcoding preferences", e.displayText());
    }
}

void Bootstrap::deinit()
{
    // The encoder program is the only thing registration starts that outlives pipelines.
    strevane_deregister();
}

void Bootstrap::registerComponents()
{
    // Several registrations add a second plug-in of the same name when called again.
    static std::once_flag once;
    std::call_once(once, [] {
        registerElement(strevane_register, "strevane");
        registerElement(gst_ac3_transform_register, "ac3_stream_transform");
        registerElement(gst_buffer_skip_register, "bufferskip");
        registerElement(mpegts_mux_register, "mpegtsmux2");
        registerElement(gst_ca_aac_encoder_register, "caaac");
        registerElement(osx_plugins_register, "pluginosx");
        registerElement(gst_h264_postprocessor_register, "h264postprocessor");
        registerElement(ass_sub_renderer_register, "assrenderer");
        registerElement(subtitle_transformer_register, "subtitletransformer");
        registerElement(subtitle_source_register, "subtitlesource");
        registerElement(buffer_merge_register, "buffermerge");
        registerElement(aac_transform_register, "aactransform");
        registerElement(mpeg_timestamp_parser_register, "mpegtimestampparser");
        registerElement(mpeg4_postprocessor_register, "mpeg4postprocessor");
        registerElement(mpeg4_timestamp_parser_register, "mpeg4timestampparser");
        registerElement(mpegts_demux_register, "tsdemux");
        registerElement(vlc_components_register, "vlccomponents");
        registerElement(cached_file_src_register, "cachedfilesrc");
        registerElement(h264_processor_register, "H264Processor");
        registerElement(yv12_converter_register, "yv12converter");
        registerElement(vc1_parse_register, "vc1parse2");
        registerElement(gst_mlp_parse_register, "mlpparse");
        registerElement(audio_timestamp_corrector_register, "audiotimestampcorrector");
    });
}

void Bootstrap::unregisterComponents()
{
    deinit();
}
