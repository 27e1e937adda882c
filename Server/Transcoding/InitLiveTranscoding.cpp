/*
 * Turns a client's request to play one file into a registered transcoding session and a response
 * with its playlist paths. initLiveTranscoding checks the metadata, lets withKeyFrames decide
 * whether the video can really be copied, and builds the regular topology before it removes older
 * sessions of the client; the I-frame and simple topologies follow. A topology holds source
 * streams with one branch per output profile, and muxers that join branches into playlists. The
 * session counter, the session table and the list of live sessions are changed here under the
 * manager's mutex, while the slow work is done outside it.
 */
#include "Server/Transcoding/InitLiveTranscoding.h"

#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/KeyFrameIndexer.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/StreamTimeOrigin.h"
#include "Server/Transcoding/SubtitleFileLoader.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/ScopedLock.h>
#include <Poco/UUIDGenerator.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;

typedef TranscodingService::StringList StringList;
typedef AutoPtr<Topology::Branch> BranchPtr;

const char* const LOGGING_TAG = "live";

namespace {

// Numbers the log tag of each set-up object, starting at 1. It is atomic because no lock is held
// when such an object is made.
std::atomic<Poco::Int32> setUpCounter{1};

// Passed unchanged to the file-information provider.
const int FILE_INFO_OPTIONS = 3;

// A response that carries only the error text.
TranscodingService::Response failure(const String& error)
{
    TranscodingService::Response response;
    response.error = error;
    return response;
}

// Announced instead of their own rates by the lowest non-cellular branches when a cellular
// variant stands beside others.
const int CELLULAR_NEIGHBOUR_VIDEO_RATE = 448000;
const int CELLULAR_NEIGHBOUR_AUDIO_RATE = 64000;
// A progressive stream of surround audio gets at least this AAC rate.
const int SURROUND_AAC_THRESHOLD = 320000;
const char* const SURROUND_AAC_PROFILE = "640";

String joinOrNone(const StringList& names)
{
    return names.empty() ? String("none") : names.join(", ");
}

// Seconds of playable media: the duration after the first video frame.
double playableDuration(const AutoPtr<MediaInfo>& mediaInfo)
{
    // 3600 s with an initial time of 1.5 s leave 3598.5 s. An initial time at or past the duration
    // gives 0, which initLiveTranscoding reports as an error.
    const double duration = mediaInfo->duration();
    const double initialTime = mediaInfo->initialTime();
    return initialTime < duration ? duration - initialTime : 0.0;
}

// A missing property comes back as the shared empty value, so callers read it without a null
// check.
const Value& property(const AutoPtr<MediaInfo::Stream>& stream, const String& name)
{
    return stream->property(name, Value::emptyValue());
}

// A tail of the media shorter than one picture (or, without pictures, than a tenth of a second,
// which holds an audio frame of every codec) would be a segment without a frame.
double shortestSegmentFor(const AutoPtr<MediaInfo::Stream>& video)
{
    // A rate of 25/1 gives 0.04 s and 30000/1001 gives about 0.033 s. A rate that is missing, zero
    // or not a fraction is treated like a file without pictures.
    const Value& rate = video ? property(video, MediaInfo::PROP_FRAMERATE) : Value::emptyValue();
    if (rate.type() == Value::eTypeFraction && rate.fraction().numerator > 0 && rate.fraction().denominator > 0)
        return double(rate.fraction().denominator) / double(rate.fraction().numerator);
    return 0.1;
}

bool isSurround(const AutoPtr<MediaInfo::Stream>& audio)
{
    // Three channels are enough, so 2.1 sound counts as surround and stereo does not.
    return property(audio, MediaInfo::PROP_CHANNELS).number() >= 3;
}

bool isAc3(const AutoPtr<MediaInfo::Stream>& audio)
{
    return property(audio, MediaInfo::PROP_MIME_TYPE).string() == "audio/x-ac3";
}

// Among the stream's branches that do not announce the cellular rate, the one with the lowest
// announced rate (the first on a tie) announces override instead.
void labelLowestBranch(const AutoPtr<Topology::Stream>& stream, int cellularRate, int override)
{
    // With announced rates of 200000 (cellular), 1500000 and 4000000, the branch of 1500000 gets
    // the override. If no branch other than cellular ones is left, nothing changes.
    AutoPtr<Profile> lowest;
    for (const BranchPtr& branch : stream->branches)
    {
        if (!branch || !branch->profile)
            continue;
        const int rate = branch->profile->reportedBitrate();
        // Cellular branches are recognised by rate and not by name, so another branch that
        // announces the same rate is passed over too.
        if (rate == cellularRate)
            continue;
        if (!lowest || rate < lowest->reportedBitrate())
            lowest = branch->profile;
    }
    if (lowest)
        lowest->bitrateOverride = override;
}

// Why a request offers nothing to play: no profile, or streams the file does not have.
String nothingToPlay(const TranscodingService::InitRequest& request, const AutoPtr<MediaInfo>& mediaInfo)
{
    if (request.videoProfiles.empty() && request.audioProfiles.empty() && request.alternativeAudioProfiles.empty())
        return "Nothing to play: no video or audio profile was requested.";
    StringList missing;
    // A file without video is not blamed for lacking the named video stream; that is reported only
    // if it has video under another name.
    if (!request.videoProfiles.empty() && mediaInfo->videoStream() && !mediaInfo->streamWithName(request.videoStreamName))
        missing.pushBack("'" + request.videoStreamName + "'");
    const bool audioRequested = !request.audioProfiles.empty() || !request.alternativeAudioProfiles.empty();
    if (audioRequested && !mediaInfo->streamWithName(request.audioStreamName))
        missing.pushBack("'" + request.audioStreamName + "'");
    if (missing.empty())
        return "Nothing to play: the requested profiles fit none of the file's streams.";
    // If the request names 'v9' and 'a9' and the file has neither, the text ends in "the file has
    // no stream 'v9' or 'a9'."
    return "Nothing to play: the file has no stream " + missing.join(" or ") + ".";
}

// Why the file's video cannot be passed through as the request asks, or empty: only H.264 is
// copied into the transport streams and announced as such.
String passthroughRefusal(const TranscodingService::InitRequest& request, const AutoPtr<MediaInfo>& mediaInfo)
{
    // The type is read from the first video stream, because that is the one the topologies copy;
    // the requested name only has to exist in the file. Without such a stream nothing would be
    // copied, so there is nothing to refuse.
    const AutoPtr<MediaInfo::Stream> video = mediaInfo->videoStream();
    if (!request.videoProfiles.contains(TranscodingService::InitRequest::PROFILE_PASSTHROUGH) || !video ||
        !mediaInfo->streamWithName(request.videoStreamName))
        return String();
    const String& mimeType = property(video, MediaInfo::PROP_MIME_TYPE).string();
    if (mimeType == "video/x-h264")
        return String();
    // The message names the codec description if there is one, then the MIME type, then "of an
    // unknown kind".
    String codec = property(video, MediaInfo::PROP_CODEC_DESCRIPTION).string();
    if (codec.empty())
        codec = mimeType.empty() ? String("of an unknown kind") : mimeType;
    return "The video can't be passed through: it is " + codec + ", and only H.264 can be.";
}

bool cellularStreamDisabled()
{
    return TranscodingPreferences::instance()
        .getPreferenceValue(TranscodingPreferences::KEY_DISABLE_CELLULAR_STREAM)
        .boolValue;
}

} // namespace

// Installs the default probes as callable members, so that each can be replaced on the object.
// ac3EncoderAvailable is tested before it is called and may be left unset; keyFrameIndex and
// streamTimeOrigin are called directly and must be set.
TranscodingManagerImpl::InitLiveTranscoding::InitLiveTranscoding(const Logging::Tag& setUpTag)
    : tag(setUpTag.name, setUpCounter.fetch_add(1))
    , ac3EncoderAvailable([] { return GstUtils::encoderAvailable(GstUtils::AC3); })
    , keyFrameIndex([](const String& path, const AutoPtr<MediaInfo>& mediaInfo, long timeoutMs) {
        return Model::KeyFrameIndexer::instance().keyFrameTimes(path, mediaInfo, timeoutMs);
    })
    , streamTimeOrigin(&StreamTimeOrigin::ofFirstVideoStream)
{
}

TranscodingService::InitRequest
TranscodingManagerImpl::InitLiveTranscoding::withKeyFrames(const InitRequest& request,
                                                           const AutoPtr<MediaInfo>& mediaInfo,
                                                           KeyFrames& keyFrames)
{
    keyFrames = KeyFrames();
    const String& passthrough = InitRequest::PROFILE_PASSTHROUGH;
    const AutoPtr<MediaInfo::Stream> firstVideo = mediaInfo->videoStream();
    if (!request.videoProfiles.contains(passthrough) || !firstVideo ||
        !mediaInfo->streamWithName(request.videoStreamName))
        return request;
    // This may block for up to KEY_FRAME_WAIT_MS, and reading the origin may wait again. Both
    // happen before the client's sessions are touched and without the manager's mutex, so other
    // requests are not held up.
    keyFrames.times = keyFrameIndex(request.path, mediaInfo, KEY_FRAME_WAIT_MS);
    if (!keyFrames.times.empty())
    {
        // Most containers start their stream time at 0; a transport stream or an FLV file whose
        // origin could not be read is cut a little off its key frames, which still beats
        // transcoding it.
        if (!streamTimeOrigin(request.path, STREAM_ORIGIN_WAIT_MS, keyFrames.origin))
            TAVR_WARNING("Where the stream time of '%s' starts is not known (waited %ld ms): its key frames are "
                         "placed as if it started at 0",
                         request.path.c_str(), STREAM_ORIGIN_WAIT_MS);
        return request;
    }

    // Segments of a copied video must begin at its key frames; without knowing them, a playlist
    // would list segments that hold nothing or lie about their length.
    bool transcodedBeside = false;
    // A cellular profile does not count as a replacement. createRegularTopology keeps the cellular
    // branch out of the main variants, so passthrough with cellular alone would leave no main
    // video.
    for (const String& name : request.videoProfiles)
        transcodedBeside = transcodedBeside || (name != passthrough && name != InitRequest::PROFILE_CELLULAR);
    InitRequest transcoded = request;
    transcoded.videoProfiles = StringList();
    for (const String& name : request.videoProfiles)
    {
        if (name != passthrough)
            transcoded.videoProfiles.pushBack(name);
        else if (!transcodedBeside && !transcoded.videoProfiles.contains(STAND_IN_VIDEO_PROFILE))
            transcoded.videoProfiles.pushBack(STAND_IN_VIDEO_PROFILE);
    }
    TAVR_WARNING("The key frames of '%s' are not known (waited %ld ms): its video is transcoded (%s) for this "
                 "session instead of passed through",
                 request.path.c_str(), KEY_FRAME_WAIT_MS, joinOrNone(transcoded.videoProfiles).c_str());
    return transcoded;
}

// Returns either a filled response or one that has only an error. mediaInfo may be null, in which
// case it is fetched here. The order of the steps matters: each refusal comes before
// removeByClientId, so a request that is turned down there does not cost the client a session that
// still plays.
TranscodingService::Response TranscodingManagerImpl::InitLiveTranscoding::initLiveTranscoding(
    TranscodingManagerImpl& manager, const InitRequest& request, AutoPtr<MediaInfo> mediaInfo)
{
    TAVR_INFO("Initializing live transcoding for '%s' (%s%s%s at %s)", request.path.c_str(), request.userName.c_str(),
              request.userName.empty() ? "" : ", ", request.deviceName.c_str(), request.clientAddress.c_str());

    // The caller reads only the response's error, so nothing may leave here as an exception.
    try
    {
        const Foundation::FileInfo file =
            Foundation::FileInfoProvider::instance().fileInfoForPath(request.path, FILE_INFO_OPTIONS);

        if (!mediaInfo)
            mediaInfo = manager._mediaInfoSource(file, true, false);
        if (!mediaInfo)
            return failure("Couldn't load file metadata");

        // Stored information with errors or without duration may be stale: look again.
        if (!mediaInfo->errors.empty() || mediaInfo->duration() == 0.0)
        {
            mediaInfo = manager._mediaInfoSource(file, true, true);
            if (!mediaInfo)
                return failure("Couldn't load file metadata");
            // The second look found no errors and a duration, so the information used first was
            // out of date. The request still ends here, with the hint to refresh. If the trouble
            // persists, the checks below give the exact reason.
            if (mediaInfo->errors.empty() && mediaInfo->duration() != 0.0)
                return failure("Please try to refresh the folder.");
        }

        Foundation::Set<String> streamNames;
        streamNames->insert(request.videoStreamName);
        streamNames->insert(request.audioStreamName);
        String error = mediaInfo->errorMessage(streamNames);
        // A duration other than 0 can still leave nothing: 2 s of media with an initial time of 2
        // s is refused here as well.
        if (!error.empty() || !(playableDuration(mediaInfo) > 0.0))
        {
            // Nothing to play is an error too, also when the duration is not exactly 0.
            if (error.empty())
                error = "File has zero duration";
            TAVR_ERROR("Error creating transcoding session: %s", error.c_str());
            return failure(error);
        }

        error = passthroughRefusal(request, mediaInfo);
        if (!error.empty())
        {
            TAVR_ERROR("Error creating transcoding session: %s", error.c_str());
            return failure(error);
        }

        // Built before anything is changed, so that a request the file cannot serve leaves the
        // client's sessions alone.
        KeyFrames keyFrames;
        const InitRequest playable = withKeyFrames(request, mediaInfo, keyFrames);
        AutoPtr<LiveTopology> regular = createRegularTopology(playable, mediaInfo, keyFrames);
        // nothingToPlay gets the adjusted request, so its explanation fits the profiles that were
        // really tried.
        if (regular->mainPlaylistDescriptions.empty())
        {
            error = nothingToPlay(playable, mediaInfo);
            TAVR_ERROR("Error creating transcoding session: %s", error.c_str());
            return failure(error);
        }

        // The first step that changes something for the client: its earlier sessions go, except
        // those listed in keepSessionIds.
        manager.removeByClientId(request.clientId, request.keepSessionIds);

        Poco::Int32 number;
        {
            // Held just long enough to take a number. The remaining topologies are built without
            // the lock, which is taken again to register the session.
            Poco::ScopedLock<Poco::Mutex> lock(manager._mutex);
            number = manager._sessionCounter++;
        }
        // The id is all that keeps other clients of the network from the file: random, never
        // derived from the clock or the machine's address.
        Poco::UUIDGenerator generator;
        const String sessionId =
            String("session") + std::to_string(number) + "-" + generator.createRandom().toString();

        TranscodingService::TopologyList topologies;
        topologies.pushBack(regular);
        topologies.pushBack(createIFrameTopology(request, mediaInfo));
        // Both simple topologies start from the original request, not from the adjusted one. They
        // have a segment duration of 0 and are not cut at key frames, so a video whose key frames
        // are unknown can still be copied there.
        AutoPtr<LiveTopology> simple = createSimpleTopology(request, mediaInfo, false);
        if (simple)
            topologies.pushBack(simple);
        AutoPtr<LiveTopology> simpleAc3 = createSimpleTopology(request, mediaInfo, true);
        if (simpleAc3)
            topologies.pushBack(simpleAc3);

        TranscodingService::Response response;
        response.segmentDuration = regular->segmentDuration;
        {
            // One lock spans the entry in the session table and the record in the live list, so a
            // thread that takes the mutex afterwards finds both.
            Poco::ScopedLock<Poco::Mutex> lock(manager._mutex);
            AutoPtr<TranscodingSession> session(new TranscodingSession(tag, sessionId, request, topologies, mediaInfo,
                                                                       request.encrypted, manager._transcoderFactory));
            manager._sessions[sessionId] = session;

            // The paths depend on the session's encryption state, so the session has to exist
            // before they are made.
            PlaylistUtil util(sessionId, topologies, session->encryptionState);
            response.masterPlaylistPath = util.masterPlaylistPath();
            // The patterns are filled only for simple topologies that could be built; for the
            // others the response keeps its defaults, and the client still has the master
            // playlist.
            if (simple)
                util.getURLPatternsForSimplePlayback(simple, response.simpleURLPattern,
                                                     response.simpleAlternativeURLPattern);
            if (simpleAc3)
                util.getURLPatternsForSimplePlayback(simpleAc3, response.simpleAC3URLPattern,
                                                     response.simpleAC3AlternativeURLPattern);
            if (session->encryptionState)
            {
                response.key = session->encryptionState->key().base64();
                response.keyPath = session->encryptionState->keyPath();
            }
            TAVR_DEBUG("Created transcoding session: %s", response.masterPlaylistPath.c_str());
            TAVR_LOG("Keep session URL: %s", util.keepSessionPath().c_str());

            Network::LiveTranscodingSessions::Session record;
            record.path = request.path;
            record.userName = request.userName;
            record.deviceName = request.deviceName;
            record.address = request.clientAddress;
            // Nothing has been fetched from the session yet, so its record begins as inactive.
            record.active = false;
            manager._liveSessions.addSession(sessionId, record);
        }
        response.sessionId = sessionId;
        return response;
    }
    catch (const Poco::Exception& e)
    {
        // Caught before std::exception, from which Poco's exception derives: displayText carries
        // the message, while what() would give just the name of the exception class.
        TAVR_ERROR("Error creating transcoding session: %s", e.displayText().c_str());
        return failure(e.displayText());
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Error creating transcoding session: %s", e.what());
        return failure(e.what());
    }
}

// Tells whether the subtitles are one of two bitmap kinds, DVD or PGS. These hold no text to send
// as WebVTT, so both topology builders draw them into the picture even if the client asked for
// WebVTT. A stream whose name the file does not know counts as not being a picture.
bool TranscodingManagerImpl::InitLiveTranscoding::isPictureSubtitle(const AutoPtr<Topology::Stream>& subtitleStream,
                                                                    const AutoPtr<MediaInfo>& mediaInfo) const
{
    if (!subtitleStream || !mediaInfo)
        return false;
    AutoPtr<MediaInfo::Stream> source = mediaInfo->streamWithName(subtitleStream->name);
    if (!source)
        return false;
    const String& mimeType = property(source, MediaInfo::PROP_MIME_TYPE).string();
    return mimeType == "subpicture/x-dvd" || mimeType == "subpicture/x-pgs";
}

// Returns a new stream without branches; the caller adds them and leaves the stream out of its
// topology if none were added. Null means that no subtitle is referenced or that the external file
// could not be loaded, and playback then goes on without subtitles. The simple topologies pass
// false for log, so one request does not report the same choice several times.
AutoPtr<Topology::SubtitleStream> TranscodingManagerImpl::InitLiveTranscoding::makeSubtitleStream(
    const InitRequest& request, bool log)
{
    const Subtitles::SubtitleReference& reference = request.subtitleReference;
    switch (reference.type())
    {
    case Subtitles::SubtitleReference::ExternalFile:
    {
        AutoPtr<Subtitles::SubtitleData> data = SubtitleFileLoader::load(reference, request.subtitleEncoding);
        if (!data)
            return AutoPtr<Topology::SubtitleStream>();
        if (log)
            TAVR_DEBUG("Topology - creating subtitle stream from file %s", reference.path().c_str());
        return new Topology::SubtitleStream(data);
    }
    case Subtitles::SubtitleReference::EmbeddedStream:
        if (log)
            TAVR_DEBUG("Topology - creating subtitle stream %s", reference.streamName().c_str());
        return new Topology::SubtitleStream(reference.streamName());
    default:
        return AutoPtr<Topology::SubtitleStream>();
    }
}

// Makes one branch per profile, sorts the branches into main video, main audio, alternative audio
// and cellular, and has generate build the playlists from these groups. A branch belongs to its
// stream and, through the same pointer, to its groups, so a rate overridden by labelLowestBranch
// shows in both. That is done before generate is called.
AutoPtr<LiveTopology>
TranscodingManagerImpl::InitLiveTranscoding::createRegularTopology(const InitRequest& request,
                                                                   const AutoPtr<MediaInfo>& mediaInfo,
                                                                   const KeyFrames& keyFrames)
{
    const String& passthrough = InitRequest::PROFILE_PASSTHROUGH;
    const String& cellular = InitRequest::PROFILE_CELLULAR;

    TAVR_INFO("Creating topology for video: %s, audio: %s, audio alt: %s", joinOrNone(request.videoProfiles).c_str(),
              joinOrNone(request.audioProfiles).c_str(), joinOrNone(request.alternativeAudioProfiles).c_str());

    const bool videoPassthrough = request.videoProfiles.contains(passthrough);
    // One transcoded video with at most one main audio profile gets 3 s segments; a copied video
    // or several profiles of one kind get 5 s. The names are counted as requested, before some are
    // dropped below.
    const double segmentDuration =
        videoPassthrough || request.videoProfiles.size() >= 2 || request.audioProfiles.size() >= 2 ? 5.0 : 3.0;
    AutoPtr<LiveTopology> topology(
        new LiveTopology(LiveTopology::Regular, segmentDuration, playableDuration(mediaInfo), String()));

    const AutoPtr<MediaInfo::Stream> firstVideo = mediaInfo->videoStream();
    topology->shortestSegment = shortestSegmentFor(firstVideo);
    // Video profiles describe the file's video; a file of sound alone has none to describe.
    const bool withVideo =
        firstVideo && mediaInfo->streamWithName(request.videoStreamName) && !request.videoProfiles.empty();

    // No transcoded variant may claim a higher rate than the source it would replace.
    AutoPtr<Profile> passthroughReference;
    if (videoPassthrough && withVideo)
        passthroughReference = VideoPassthroughProfile::forStream(firstVideo);
    // Names that survive the rate limit. Their order is that of the request, and the branches are
    // later made in the same order.
    StringList videoNames;
    for (const String& name : request.videoProfiles)
    {
        if (!withVideo)
            break;
        if (name == passthrough)
        {
            videoNames.pushBack(name);
            continue;
        }
        AutoPtr<Profile> profile = VideoTranscodingProfile::forNameAndStream(name, firstVideo);
        // If the copied source announces 3000000, a profile that announces 4000000 is dropped and
        // one of 3000000 stays. Without passthrough in the request there is no reference, and each
        // requested profile is kept.
        if (!passthroughReference || profile->reportedBitrate() <= passthroughReference->reportedBitrate())
            videoNames.pushBack(name);
    }

    StringList alternativeAudioNames = request.alternativeAudioProfiles;
    // The cellular video is generated apart from the others, with the cellular audio branch as its
    // sound. Without this entry it would have none.
    if (request.videoProfiles.contains(cellular) && !alternativeAudioNames.contains(cellular))
    {
        TAVR_WARNING("Init request contains profile for cellular video but not cellular audio! We can work around "
                     "that but it shoudn't happen");
        alternativeAudioNames.pushBack(cellular);
    }

    AutoPtr<Topology::VideoStream> videoStream;
    AutoPtr<Topology::SubtitleStream> subtitleStream;
    BranchPtr subtitleBranch;
    BranchPtr cellularVideoBranch;
    if (withVideo)
    {
        TAVR_DEBUG("Topology - creating video stream %s", firstVideo->name.c_str());
        // The stream is always the file's first video; the requested name only decided, through
        // withVideo, whether there is video at all.
        videoStream = new Topology::VideoStream(firstVideo->name);
        topology->addStream(videoStream);

        for (const String& name : videoNames)
        {
            // Made with the first variant and then shared: each transcoded variant hangs its own
            // rendering branch on this one stream.
            if (!subtitleStream)
                subtitleStream = makeSubtitleStream(request, true);

            if (name != passthrough)
            {
                TAVR_DEBUG("Topology - creating video transcoding branch (%s)", name.c_str());
                BranchPtr branch(new Topology::Branch(VideoTranscodingProfile::forNameAndStream(name, firstVideo)));
                videoStream->addBranch(branch);
                // Remembered because this branch is left out of the main group below and gets a
                // generate call of its own.
                if (name == cellular)
                    cellularVideoBranch = branch;
                // Subtitles are drawn into the picture if they are bitmaps or if the client does
                // not take WebVTT. Text for a WebVTT client gets a single branch after the loop,
                // which serves all variants.
                if (subtitleStream &&
                    (isPictureSubtitle(subtitleStream, mediaInfo) || !request.textSubtitlesAsWebVTT))
                {
                    TAVR_DEBUG("Topology - creating subtitle rendering branch");
                    subtitleStream->addBranch(new Topology::SubtitleRenderBranch(branch));
                }
            }
            else
            {
                // Burned-in subtitles never reach the passthrough variant.
                TAVR_DEBUG("Topology - creating video passthrough branch");
                videoStream->addBranch(new Topology::Branch(VideoPassthroughProfile::forStream(firstVideo)));
            }
        }

        if (subtitleStream)
        {
            if (request.textSubtitlesAsWebVTT && !isPictureSubtitle(subtitleStream, mediaInfo))
            {
                TAVR_DEBUG("Topology - creating subtitle passthrough branch");
                subtitleBranch = new Topology::Branch(SubtitlePassthroughProfile::forLiveTranscoding());
                subtitleStream->addBranch(subtitleBranch);
            }
            // The stream can end up without branches, for instance when passthrough is the sole
            // video and the subtitles would have to be drawn in. It is then left out, so that no
            // source stream is read for nothing.
            if (!subtitleStream->branches.empty())
                topology->addStream(subtitleStream);
        }
    }

    // Joins both audio lists: main A, B with alternatives B, C gives A, B, C. B is encoded once,
    // and its branch is put into both groups below.
    StringList audioNames = request.audioProfiles;
    for (const String& name : alternativeAudioNames)
    {
        if (!audioNames.contains(name))
            audioNames.pushBack(name);
    }

    LiveTopology::BranchList audioBranches;
    LiveTopology::BranchList alternativeAudioBranches;
    BranchPtr cellularAudioBranch;
    const AutoPtr<MediaInfo::Stream> audioSource = mediaInfo->streamWithName(request.audioStreamName);
    if (audioSource && !audioNames.empty())
    {
        TAVR_DEBUG("Topology - creating audio stream %s", request.audioStreamName.c_str());
        AutoPtr<Topology::AudioStream> audioStream(new Topology::AudioStream(request.audioStreamName));
        topology->addStream(audioStream);

        for (const String& name : audioNames)
        {
            BranchPtr branch;
            if (name != passthrough)
            {
                TAVR_DEBUG("Topology - creating audio transcoding branch (%s)", name.c_str());
                branch = new Topology::Branch(AudioTranscodingProfile::forName(name));
            }
            else
            {
                TAVR_DEBUG("Topology - creating audio passthrough branch");
                branch = new Topology::Branch(AudioPassthroughProfile::forStream(audioSource));
            }
            audioStream->addBranch(branch);

            // The cellular branch joins neither group; it is used only beside the cellular video.
            if (name == cellular)
            {
                cellularAudioBranch = branch;
                continue;
            }
            if (request.audioProfiles.contains(name))
                audioBranches.pushBack(branch);
            if (alternativeAudioNames.contains(name))
                alternativeAudioBranches.pushBack(branch);
        }

        if (isSurround(audioSource))
        {
            // Mode 0 adds no surround branch, any other mode copies AC-3, and mode 2 may also
            // encode. AC-3 with an audio delay is not copied and gets a surround branch only in
            // mode 2, by way of the encoder. The branch is an addition: the profiles requested
            // above stay.
            if (isAc3(audioSource) && request.surroundMode != 0 && request.audioDelay == 0.0)
            {
                TAVR_TRACE("Topology - creating audio passthrough branch (dd)");
                BranchPtr branch(new Topology::Branch(AudioPassthroughProfile::forStream(audioSource)));
                audioStream->addBranch(branch);
                alternativeAudioBranches.pushBack(branch);
            }
            else if (request.surroundMode == 2 && ac3EncoderAvailable && ac3EncoderAvailable())
            {
                TAVR_DEBUG("Topology - creating audio transcoding branch (dd)");
                BranchPtr branch(new Topology::Branch(AudioTranscodingProfile::forName(AudioTranscodingProfile::NAME_AC3)));
                audioStream->addBranch(branch);
                alternativeAudioBranches.pushBack(branch);
            }
        }
    }

    LiveTopology::BranchList videoBranches;
    if (videoStream)
    {
        for (const BranchPtr& branch : videoStream->branches)
        {
            // If cellular is the one video profile, this list stays empty and the next block drops
            // the alternative audio. The cellular playlist then comes from the second generate
            // call, with its own audio.
            if (branch != cellularVideoBranch)
                videoBranches.pushBack(branch);
        }
    }

    // Without a video variant there is nothing for renditions to go with. A file of sound alone
    // is still played: the audio that would have gone with its video is offered on its own.
    if (videoBranches.empty())
    {
        if (!firstVideo)
        {
            for (const BranchPtr& branch : alternativeAudioBranches)
            {
                // A branch may already be in the main list because its name was in both audio
                // lists; it must not be offered twice.
                if (!audioBranches.contains(branch))
                    audioBranches.pushBack(branch);
            }
        }
        alternativeAudioBranches.clear();
        subtitleBranch = BranchPtr();
    }

    // Looks at the surviving names, so the labels change only if cellular really stands beside
    // another variant.
    if (videoNames.contains(cellular) && videoNames.size() >= 2)
    {
        // Video and audio are labelled separately, each against the rate its own cellular profile
        // announces. Subtitle streams fit neither case and are left alone.
        for (const AutoPtr<Topology::Stream>& stream : topology->streams)
        {
            if (stream->type() == Topology::Stream::Video)
                labelLowestBranch(stream, VideoTranscodingProfile::forNameAndStream(cellular, firstVideo)->reportedBitrate(),
                                  CELLULAR_NEIGHBOUR_VIDEO_RATE);
            else if (stream->type() == Topology::Stream::Audio)
                labelLowestBranch(stream, AudioTranscodingProfile::forName(cellular)->reportedBitrate(),
                                  CELLULAR_NEIGHBOUR_AUDIO_RATE);
        }
    }

    topology->generate(videoBranches, audioBranches, alternativeAudioBranches, subtitleBranch);

    // When cellular is the sole requested video profile, the preference that disables it is not
    // consulted, since nothing else would be left to play. Otherwise the preference decides.
    if (cellularVideoBranch && (request.videoProfiles.size() == 1 || !cellularStreamDisabled()))
    {
        LiveTopology::BranchList cellularVideo;
        cellularVideo.pushBack(cellularVideoBranch);
        LiveTopology::BranchList cellularAudio;
        if (cellularAudioBranch)
            cellularAudio.pushBack(cellularAudioBranch);
        topology->generate(cellularVideo, LiveTopology::BranchList(), cellularAudio, subtitleBranch);
    }

    // A copied video can only be cut where it has key frames; every other output of the
    // topology follows its boundaries. They are placed where the pipeline's stream time puts the
    // key frames, moved as the session moves the media.
    if (withVideo && videoNames.contains(passthrough))
    {
        // After withKeyFrames, a request that still asks for passthrough brings its times along.
        // The times from the metadata serve a caller that hands over an empty KeyFrames.
        const std::vector<Poco::Int64> times = keyFrames.times.empty() ? mediaInfo->keyFrameTimes() : keyFrames.times;
        // In nanoseconds, like the value in the log line: a start offset of 0 and an origin of
        // 1400000000 move the cuts by 1.4 s. Leaving out either part would put the boundaries
        // beside the key frames.
        const Poco::Int64 offset = TranscodingSession::startOffset(mediaInfo->initialTime()) + keyFrames.origin;
        topology->cutAtKeyFrames(times, offset);
        if (topology->isCutAtKeyFrames())
            TAVR_INFO("Topology - %i segments cut at %zu key frames (moved by %.3f s)", topology->segmentCount(),
                      times.size(), double(offset) / 1e9);
    }

    return topology;
}

// Builds a topology of key frames alone: one video stream, one branch and one transport stream
// muxer with 3 s segments. It is put together by hand and does not use generate.
AutoPtr<LiveTopology>
TranscodingManagerImpl::InitLiveTranscoding::createIFrameTopology(const InitRequest&,
                                                                  const AutoPtr<MediaInfo>& mediaInfo)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::IFrame, 3.0, playableDuration(mediaInfo), "iframe"));
    const AutoPtr<MediaInfo::Stream> video = mediaInfo->videoStream();
    // A file without video gets a topology without streams and not null, so the caller can add it
    // to the list unchecked.
    if (!video)
        return topology;

    AutoPtr<Topology::VideoStream> videoStream(new Topology::VideoStream(video->name));
    topology->addStream(videoStream);

    // Key frames are copied only where every H.264 player takes them as they are, and shows them
    // upright: a transport stream cannot say that pictures are to be turned.
    static const char* const COPYABLE_PROFILES[] = {"constrained-baseline", "baseline", "main", "extended", "high"};
    const VideoOrientation orientation = VideoOrientation::ofStream(video);
    bool copyable = false;
    // All conditions must hold at once. A "high" stream that is to be turned by 90 degrees fails
    // on the orientation, and an upright "high-10" stream fails on the profile list; both are
    // encoded instead.
    if (property(video, MediaInfo::PROP_MIME_TYPE).string() == "video/x-h264" &&
        property(video, MediaInfo::PROP_H264_IDR_FRAME_PRESENT).boolean() && orientation.upright())
    {
        const String& profile = property(video, MediaInfo::PROP_H264_PROFILE).string();
        for (const char* name : COPYABLE_PROFILES)
            copyable = copyable || profile == name;
    }
    AutoPtr<Profile> profile;
    if (copyable)
        profile = new VideoIFramePassthroughProfile();
    else
    {
        AutoPtr<VideoIFrameProfile> encoded(new VideoIFrameProfile());
        // Pictures that are not upright always take this path, so the encoding profile has to know
        // how they lie.
        encoded->orientation = orientation;
        profile = encoded;
    }

    BranchPtr branch(new Topology::Branch(profile));
    videoStream->addBranch(branch);

    AutoPtr<LiveTopology::MainPlaylist> playlist(new LiveTopology::MainPlaylist());
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    muxer->addPlaylist(playlist);
    muxer->branches.pushBack(branch);
    topology->addMuxer(muxer);
    return topology;
}

// Builds an unsegmented output: one video branch and at most one audio branch in a single "mkv"
// muxer, with text subtitles in a playlist of their own. Null means that this form is not offered
// for the request, and the caller then skips it. With ac3 set it covers only surround sound
// delivered as AC-3.
AutoPtr<LiveTopology> TranscodingManagerImpl::InitLiveTranscoding::createSimpleTopology(
    const InitRequest& request, const AutoPtr<MediaInfo>& mediaInfo, bool ac3)
{
    const String& passthrough = InitRequest::PROFILE_PASSTHROUGH;

    const AutoPtr<MediaInfo::Stream> videoSource = mediaInfo->streamWithName(request.videoStreamName);
    // Sound that goes with a video is taken from the alternative audio profiles here. A request
    // with main audio profiles gets no simple topology, nor does one without a usable video.
    if (!request.audioProfiles.empty() || request.videoProfiles.empty() || !videoSource || !mediaInfo->videoStream())
    {
        TAVR_WARNING("Simple topology is currently unsupported for audio only transcoding");
        return AutoPtr<LiveTopology>();
    }

    // There is one output and so one video profile: the first counts, and the others are ignored.
    const String videoName = request.videoProfiles[0];
    const AutoPtr<MediaInfo::Stream> audioSource = mediaInfo->streamWithName(request.audioStreamName);
    String audioName;
    if (ac3)
    {
        // Stereo never gets the AC-3 form, as the plain simple topology already covers it.
        if (!audioSource || request.surroundMode == 0 || !isSurround(audioSource))
            return AutoPtr<LiveTopology>();
        // An AC-3 source is copied in any mode other than 0. Other surround sound is encoded only
        // in mode 2 and only where an encoder exists; otherwise there is no AC-3 form.
        if (isAc3(audioSource))
            audioName = passthrough;
        else if (request.surroundMode == 2 && ac3EncoderAvailable && ac3EncoderAvailable())
            audioName = AudioTranscodingProfile::NAME_AC3;
        else
            return AutoPtr<LiveTopology>();
    }
    else if (!request.alternativeAudioProfiles.empty())
    {
        audioName = request.alternativeAudioProfiles[0];
        // In mode 2, surround sound is not squeezed into a low rate: a profile announcing 128000
        // is replaced by SURROUND_AAC_PROFILE, while one announcing 384000 is kept.
        if (audioSource && isSurround(audioSource) && request.surroundMode == 2 &&
            AudioTranscodingProfile::forName(audioName)->reportedBitrate() <= SURROUND_AAC_THRESHOLD)
            audioName = SURROUND_AAC_PROFILE;
    }

    AutoPtr<LiveTopology> topology(
        new LiveTopology(LiveTopology::Simple, 0.0, playableDuration(mediaInfo), ac3 ? "simple-ac3" : "simple"));

    const AutoPtr<MediaInfo::Stream> firstVideo = mediaInfo->videoStream();
    // Streams and branches are made anew and not taken from the regular topology, so a change to a
    // branch here does not reach the segmented output.
    AutoPtr<Topology::VideoStream> videoStream(new Topology::VideoStream(firstVideo->name));

    AutoPtr<Topology::SubtitleStream> subtitleStream = makeSubtitleStream(request, false);
    const bool pictureSubtitle = subtitleStream && isPictureSubtitle(subtitleStream, mediaInfo);

    BranchPtr videoBranch;
    if (videoName != passthrough)
    {
        videoBranch = new Topology::Branch(VideoTranscodingProfile::forNameAndStream(videoName, videoSource));
        // The same rule as in the regular topology. A copied video gets no rendering branch, since
        // drawing subtitles would mean encoding it again.
        if (subtitleStream && (pictureSubtitle || !request.textSubtitlesAsWebVTT))
            subtitleStream->addBranch(new Topology::SubtitleRenderBranch(videoBranch));
    }
    else
    {
        videoBranch = new Topology::Branch(VideoPassthroughProfile::forStream(firstVideo));
    }
    videoStream->addBranch(videoBranch);
    topology->addStream(videoStream);

    BranchPtr subtitleBranch;
    if (subtitleStream)
    {
        if (request.textSubtitlesAsWebVTT && !pictureSubtitle)
        {
            subtitleBranch = new Topology::Branch(SubtitlePassthroughProfile::forLiveTranscoding());
            subtitleStream->addBranch(subtitleBranch);
        }
        // Bitmap subtitles beside a copied video have no branch at this point and are left out.
        if (!subtitleStream->branches.empty())
            topology->addStream(subtitleStream);
    }

    BranchPtr audioBranch;
    // Without an alternative audio profile audioName is empty, and the output is video alone.
    if (audioSource && !audioName.empty())
    {
        AutoPtr<Topology::AudioStream> audioStream(new Topology::AudioStream(request.audioStreamName));
        if (audioName == passthrough)
            audioBranch = new Topology::Branch(AudioPassthroughProfile::forStream(audioSource));
        else
            audioBranch = new Topology::Branch(AudioTranscodingProfile::forName(audioName));
        audioStream->addBranch(audioBranch);
        topology->addStream(audioStream);
    }

    AutoPtr<LiveTopology::MainPlaylist> playlist(new LiveTopology::MainPlaylist());
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("mkv"));
    // Video and audio share this muxer because the client reads them as one stream.
    muxer->branches.pushBack(videoBranch);
    if (audioBranch)
        muxer->branches.pushBack(audioBranch);
    muxer->addPlaylist(playlist);
    topology->addMuxer(muxer);
    topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(playlist));

    if (subtitleBranch)
    {
        // The text cannot be drawn into the video on this path, so it travels beside it in a
        // second muxer and playlist, described separately after the main one.
        AutoPtr<LiveTopology::AlternativePlaylist> subtitlePlaylist(new LiveTopology::AlternativePlaylist());
        AutoPtr<LiveTopology::LiveMuxer> subtitleMuxer(new LiveTopology::LiveMuxer("vtt"));
        subtitleMuxer->branches.pushBack(subtitleBranch);
        subtitleMuxer->addPlaylist(subtitlePlaylist);
        topology->addMuxer(subtitleMuxer);
        topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(subtitlePlaylist));
    }
    return topology;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
