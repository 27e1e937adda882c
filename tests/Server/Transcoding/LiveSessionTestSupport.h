// Media information, requests and topologies of small hand-made files for the live session
// and service suites, and a transcoder factory that hands out fake transcoders and records
// what each was made with.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/InitLiveTranscoding.h"
#include "Server/Transcoding/TranscodingSession.h"
#include "fakes/FakeTranscoder.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LiveSessionTest {

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Logging::Tag;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Transcoding::LiveTopology;
using Vantrell::Halvern::Transcoding::Transcoder;
using Vantrell::Halvern::Transcoding::TranscodingManagerImpl;
using Vantrell::Halvern::Transcoding::TranscodingOptions;
using Vantrell::Halvern::Transcoding::TranscodingService;
using Vantrell::Halvern::Transcoding::TranscodingSession;

typedef TranscodingService::InitRequest InitRequest;
typedef std::vector<std::string> Names;

inline AutoPtr<MediaInfo::Stream> stream(MediaInfo::Stream::Type type, const char* name,
                                         std::vector<std::pair<const char*, Value>> properties)
{
    AutoPtr<MediaInfo::Stream> result(new MediaInfo::Stream(type, name));
    for (const auto& property : properties)
        result->setProperty(property.first, property.second);
    return result;
}

// A file of the given duration with an H.264 "video0" (first frame at initialTime, a key frame
// every second from there, as a phone records) and, when asked, a stereo AAC "audio0" and a text
// subtitle stream "subtitle0".
inline AutoPtr<MediaInfo> media(double duration, double initialTime = 0.0, bool withVideo = true,
                                bool withAudio = true)
{
    AutoPtr<MediaInfo> info(new MediaInfo());
    info->setProperty("Duration", Value(duration));
    if (withVideo)
    {
        AutoPtr<MediaInfo::Stream> video =
            stream(MediaInfo::Stream::Video, "video0",
                   {{"MimeType", Value("video/x-h264")}, {"Profile", Value("main")}, {"IDRFramePresent", Value(true)},
                    {"Width", Value(640)}, {"Height", Value(360)}, {"AverageBitrate", Value(1000000)}});
        if (initialTime != 0.0)
            video->setProperty("DataDelay", Value(initialTime));
        info->addStream(video);
        std::vector<Poco::Int64> keyFrames;
        for (double time = initialTime; time < duration; time += 1.0)
            keyFrames.push_back(Poco::Int64(time * 1e9 + 0.5));
        info->setKeyFrameTimes(keyFrames);
    }
    if (withAudio)
        info->addStream(stream(MediaInfo::Stream::Audio, "audio0",
                               {{"MimeType", Value("audio/mpeg")}, {"MpegVersion", Value(4)}, {"Channels", Value(2)},
                                {"AverageBitrate", Value(128000)}}));
    info->addStream(stream(MediaInfo::Stream::Subtitle, "subtitle0", {{"MimeType", Value("text/x-raw")}}));
    return info;
}

inline TranscodingService::StringList list(const Names& names)
{
    TranscodingService::StringList result;
    for (const std::string& name : names)
        result.pushBack(name);
    return result;
}

// Passthrough video with one alternative AAC rendition: a regular topology of 5-s segments
// and a progressive one.
inline InitRequest request(const std::string& path, const Names& videoProfiles = {"passthrough"},
                           const Names& alternativeAudioProfiles = {"128"}, const Names& audioProfiles = {})
{
    InitRequest result;
    result.path = path;
    result.videoStreamName = "video0";
    result.audioStreamName = "audio0";
    result.videoProfiles = list(videoProfiles);
    result.alternativeAudioProfiles = list(alternativeAudioProfiles);
    result.audioProfiles = list(audioProfiles);
    return result;
}

// The session's topologies as the set-up builds them: regular, I-frame, then progressive.
inline TranscodingSession::TopologyList topologies(const InitRequest& r, const AutoPtr<MediaInfo>& info)
{
    TranscodingManagerImpl::InitLiveTranscoding setUp(Tag("live", 0));
    setUp.ac3EncoderAvailable = [] { return false; };
    TranscodingSession::TopologyList result;
    result.pushBack(setUp.createRegularTopology(r, info));
    result.pushBack(setUp.createIFrameTopology(r, info));
    AutoPtr<LiveTopology> simple = setUp.createSimpleTopology(r, info, false);
    if (simple)
        result.pushBack(simple);
    return result;
}

// One transcoder the factory made.
struct MadeTranscoder
{
    Tag tag;
    std::string clientId;
    AutoPtr<LiveTopology> topology;
    std::string path;
    TranscodingOptions options;
    bool iFrameMode = false;
    AutoPtr<PelloroTest::FakeTranscoder> transcoder;
};

class TranscoderRecorder
{
public:
    // delay: how long making one transcoder takes, to widen races.
    explicit TranscoderRecorder(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) : _delay(delay) {}

    TranscodingSession::TranscoderFactory factory()
    {
        return [this](const Tag& tag, const String& clientId, const AutoPtr<LiveTopology>& topology, const String& path,
                      const TranscodingOptions& options, bool iFrameMode) -> AutoPtr<Transcoder> {
            if (_delay.count() > 0)
                std::this_thread::sleep_for(_delay);
            MadeTranscoder made;
            made.tag = tag;
            made.clientId = clientId.str();
            made.topology = topology;
            made.path = path.str();
            made.options = options;
            made.iFrameMode = iFrameMode;
            made.transcoder = new PelloroTest::FakeTranscoder;
            std::lock_guard<std::mutex> guard(_mutex);
            _made.push_back(made);
            return made.transcoder;
        };
    }

    std::vector<MadeTranscoder> made() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _made;
    }

private:
    const std::chrono::milliseconds _delay;
    mutable std::mutex _mutex; // guards _made
    std::vector<MadeTranscoder> _made;
};

} // namespace LiveSessionTest
