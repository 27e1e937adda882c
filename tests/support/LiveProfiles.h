// Branch profiles the live transcoder suites and benchmarks build their topologies from,
// for a source with an H.264 "video_0" and an AC-3 "audio_0". Header-only: for programs that
// link the transcoding library.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

namespace PelloroTest {

// The "2000" (720p) video profile with the given target bitrate (negative: a quality level).
inline Vantrell::Foundation::AutoPtr<Vantrell::Halvern::Transcoding::VideoTranscodingProfile>
transcodedVideo(int targetBitrate)
{
    using Vantrell::Halvern::Transcoding::VideoTranscodingProfile;
    Vantrell::Foundation::AutoPtr<VideoTranscodingProfile> profile =
        VideoTranscodingProfile::forNameAndStream("2000", nullptr);
    profile->targetBitrate = targetBitrate;
    return profile;
}

// The 448 kb/s AC-3 "audio_0" passed through.
inline Vantrell::Foundation::AutoPtr<Vantrell::Halvern::Transcoding::Profile> ac3Passthrough()
{
    using namespace Vantrell::Halvern;
    Vantrell::Foundation::AutoPtr<Model::MediaInfo::Stream> source(
        new Model::MediaInfo::Stream(Model::MediaInfo::Stream::Audio, "audio_0"));
    source->setProperty(Model::MediaInfo::PROP_MIME_TYPE, Model::Value("audio/x-ac3"));
    source->setProperty(Model::MediaInfo::PROP_AVERAGE_BITRATE, Model::Value(448000));
    return Vantrell::Foundation::AutoPtr<Transcoding::Profile>(Transcoding::AudioPassthroughProfile::forStream(source));
}

// "video_0" passed through.
inline Vantrell::Foundation::AutoPtr<Vantrell::Halvern::Transcoding::Profile> videoPassthrough()
{
    using namespace Vantrell::Halvern;
    Vantrell::Foundation::AutoPtr<Model::MediaInfo::Stream> source(
        new Model::MediaInfo::Stream(Model::MediaInfo::Stream::Video, "video_0"));
    return Vantrell::Foundation::AutoPtr<Transcoding::Profile>(Transcoding::VideoPassthroughProfile::forStream(source));
}

} // namespace PelloroTest
