// Opening the live session the passthrough benchmarks compare: the file's first video stream
// passed through, with its first audio stream passed through as the alternative audio, as a
// receiver that takes H.264 and AAC as they are gets it. Header-only; link `transcoding`.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <string>

namespace PelloroBench {

// The session, or its error in the response; the file is analysed unless already known.
inline Vantrell::Halvern::Transcoding::TranscodingService::Response openPassthroughSession(const std::string& file)
{
    using namespace Vantrell::Halvern;
    Transcoding::TranscodingService::InitRequest request;
    request.path = file;
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_0";
    request.videoProfiles.pushBack("passthrough");
    request.alternativeAudioProfiles.pushBack("passthrough");
    request.clientVersion = 300;
    return Transcoding::TranscodingManager::instance().initLiveTranscoding(
        request, Vantrell::Foundation::AutoPtr<Model::MediaInfo>());
}

} // namespace PelloroBench
