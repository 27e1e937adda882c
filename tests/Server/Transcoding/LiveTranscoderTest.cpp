// The live transcoder on real pipelines over files made with ffmpeg: a delegate files the output
// as a live session does (media segments by stream time, media playlists, a master playlist
// from the topology), and ffmpeg/ffprobe judge what came out. A GLib main loop runs beside the
// tests, except where a test stops it to show that tear-down does not need it.
#include "PipelineSuite.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/ElementStandIns.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/LiveProfiles.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;
using PelloroTest::ac3Passthrough;
using PelloroTest::ffprobe;
using PelloroTest::numbers;
using PelloroTest::videoPassthrough;
using PelloroTest::waitUntil;

namespace {

// A monotonic clock, as the pause tests measure intervals that a change of the wall clock must not
// disturb.
typedef std::chrono::steady_clock Clock;
// Marks data without a time. It is the largest 64-bit value, so it has to be tested for before any
// comparison of times.
const Poco::UInt64 NONE = GST_CLOCK_TIME_NONE;
// Every rendition's transport-stream time starts one hour in.
const double TS_OFFSET = 3600.0;

// --- Fixtures (made on first use, once per program)

// The shape of a feature film scaled down: 1080p25 H.264 with a key frame every 2 s, AC-3 5.1
// and AAC stereo, but only a few seconds long.
std::string film1080p()
{
    // 50 frames at 25 fps make the 2 s key-frame distance; the minimum interval and the disabled
    // scene-cut detection keep x264 from placing others. The AC-3 track is mapped first, which
    // makes it "audio_0" in the topologies below.
    return PelloroTest::mediaFixture(
        "live-1080p.mkv",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=660:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 6 "
        "-c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a:0 ac3 -ac:a:0 6 -c:a:1 aac -ac:a:1 2");
}

// The same shapes in a small picture, long enough for positions at 12.5 s and 20 s.
std::string smallFilm()
{
    // Key frames fall at 0, 2, 4 and so on up to 22 s. A start at 12.5 s thus lies between two of
    // them, which lets a test tell an accurate seek from one to a key frame.
    return PelloroTest::mediaFixture(
        "live-small.mkv",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=660:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 24 "
        "-c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a:0 ac3 -ac:a:0 6 -c:a:1 aac -ac:a:1 2");
}

// smallFilm() remuxed into a transport stream, which tsdemux reads.
std::string smallFilmTs()
{
    // Streams are copied, not encoded again, so the key frames stay where smallFilm() put them.
    return PelloroTest::mediaFixture("live-small.ts", "-i " + PelloroTest::shellQuote(smallFilm()) + " -map 0 -c copy");
}

std::string ac3Only()
{
    // With no other stream in the file, a missing AC-3 decoder leaves nothing at all to play.
    return PelloroTest::mediaFixture("live-ac3.mka",
                                     "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a ac3 -ac 6");
}

// A small film cut off in the middle: with its index in front (the media just ends early) or
// behind the media data (the index is lost).
std::string truncatedFilm(bool indexInFront)
{
    // The mutex makes the look-up and the creation below one step, and the static folder keeps the
    // files for the whole run.
    static std::mutex mutex;
    static PelloroTest::TempDir dir;
    std::lock_guard<std::mutex> guard(mutex);
    const std::string name = indexInFront ? "front" : "behind";
    const std::string path = dir.file("truncated-" + name + ".mp4");
    if (access(path.c_str(), F_OK) == 0)
        return path;
    // "+faststart" moves the index ahead of the media data. Without it the index is written last,
    // and so lies in the half that is cut away.
    const std::string source = PelloroTest::mediaFixture(
        "live-index-" + name + ".mp4", std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                                   "sine=sample_rate=48000 -t 8 -c:v libx264 -preset ultrafast "
                                                   "-g 50 -pix_fmt yuv420p -c:a aac") +
                                           (indexInFront ? " -movflags +faststart" : ""));
    std::ifstream in(source, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Writes just the first half of the bytes. The stream is a temporary that closes at the end of
    // the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
    return path;
}

// --- Topologies

AutoPtr<Profile> videoProfile(int targetBitrate)
{
    return AutoPtr<Profile>(PelloroTest::transcodedVideo(targetBitrate));
}

// The branch is attached to its stream and also returned, because the caller has to name it a
// second time, in a list for generate() or in a muxer.
AutoPtr<Topology::Branch> onStream(AutoPtr<Topology::Stream> stream, const AutoPtr<Profile>& profile)
{
    AutoPtr<Topology::Branch> branch(new Topology::Branch(profile));
    stream->addBranch(branch);
    return branch;
}

// Video in a variant, the AC-3 source as AAC and passed through as alternative renditions.
AutoPtr<LiveTopology> regularTopology(double segmentDuration, double duration, int videoTarget)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, segmentDuration, duration, String()));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    topology->addStream(video);
    topology->addStream(audio);
    LiveTopology::BranchList videoBranches, alternatives;
    videoBranches->push_back(onStream(video, videoProfile(videoTarget)));
    alternatives->push_back(onStream(audio, AutoPtr<Profile>(AudioTranscodingProfile::forName("128"))));
    alternatives->push_back(onStream(audio, ac3Passthrough()));
    // Two alternatives keep the audio out of the video's transport stream. The result is three
    // muxers with one playlist each: ts, aac and ac3.
    topology->generate(videoBranches, LiveTopology::BranchList(), alternatives, AutoPtr<Topology::Branch>());
    return topology;
}

// One transport-stream muxer over the given branches.
AutoPtr<LiveTopology> singleMuxerTopology(LiveTopology::Type type, const std::string& name,
                                          const std::vector<std::pair<std::string, AutoPtr<Profile>>>& branches)
{
    // Segment duration and length are fixed to suit smallFilm(), which runs for 24 s. The tests
    // pass the same 3.0 to their Recorder, whose segment numbers would otherwise not match.
    AutoPtr<LiveTopology> topology(new LiveTopology(type, 3.0, 24.0, name));
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    for (const auto& entry : branches)
    {
        // Two branches that name the same stream share one stream object rather than adding it
        // twice.
        AutoPtr<Topology::Stream> stream = topology->findStream(entry.first);
        if (!stream)
        {
            // The prefix decides the type, and anything that does not begin with "video" counts as
            // audio. The full name has to be the one the demuxer gives its pad, or the branch
            // finds no source.
            if (entry.first.compare(0, 5, "video") == 0)
                stream = new Topology::VideoStream(entry.first);
            else
                stream = new Topology::AudioStream(entry.first);
            topology->addStream(stream);
        }
        muxer->branches->push_back(onStream(stream, entry.second));
    }
    topology->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist());
    muxer->addPlaylist(playlist);
    return topology;
}

std::string playlistName(const AutoPtr<LiveTopology::Playlist>& playlist)
{
    return playlist->playlistName().str();
}

std::string extensionOf(const AutoPtr<LiveTopology::Playlist>& playlist)
{
    // The playlist's link to its muxer can be empty, in which case "ts" is assumed.
    AutoPtr<LiveTopology::LiveMuxer> muxer = playlist->muxer.get();
    return muxer ? muxer->extension.str() : std::string("ts");
}

// --- The delegate

// Files output as a live session does: by the data's own segment number, else by its stream
// time; remembers errors, ends of stream and when data arrived.
class Recorder : public Transcoder::Delegate
{
public:
    struct Rendition
    {
        // Ordered by segment number, so playlists and joined files come out in playing order even
        // if numbers were skipped.
        std::map<int, std::vector<unsigned char>> segments;
        // One entry per delivery, NONE included, so its size also serves as the count of
        // deliveries.
        std::vector<Poco::UInt64> times;
        std::vector<Clock::time_point> arrivals;
        // Data with neither a segment number nor a time is filed with whatever came before it.
        int lastIndex = 0;
        // A count rather than a flag; a rendition that has not ended yet stays at 0.
        int eos = 0;
    };

    explicit Recorder(double segmentDuration) : _segmentDuration(segmentDuration) {}

    void newData(const Set<String>& names, const Data& data) override
    {
        // Read first and slept on at the end, after the lock is released. The streaming thread is
        // held back while tests can still read what has been recorded.
        const int throttle = throttleMs.load();
        {
            std::lock_guard<std::mutex> guard(mutex);
            const Poco::UInt64 time = data.timestamp();
            for (const String& name : names)
            {
                Rendition& r = renditions[name.str()];
                int index = data.segmentIndex();
                // A time of 7 s with 3 s segments gives 7 / 3 = 2 after truncation. The data's own
                // number takes precedence, and a negative one means that it has none.
                if (index < 0)
                    index = time == NONE ? r.lastIndex : int(double(time) / (_segmentDuration * 1e9));
                r.lastIndex = index;
                std::vector<unsigned char>& segment = r.segments[index];
                // The argument is true just for the first piece of a segment, so it has to be
                // evaluated before the bytes are appended.
                Foundation::Vector<unsigned char> bytes(data.segmentData(segment.empty()));
                segment.insert(segment.end(), bytes.begin(), bytes.end());
                r.times.push_back(time);
                r.arrivals.push_back(Clock::now());
            }
            _changed.notify_all();
        }
        // Keeps a fast pipeline running long enough to watch it pause.
        if (throttle > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(throttle));
    }

    // One call may end several renditions at once. Counting through operator[] also creates an
    // entry for a rendition that never received data.
    void eos(const Set<String>& names) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const String& name : names)
            ++renditions[name.str()].eos;
        // Keeps how many errors had come by then, so the order of errors and ends can be told
        // afterwards.
        eosOrder.push_back(errors.size());
        _changed.notify_all();
    }

    void error(const String& text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(text.str());
        _changed.notify_all();
    }

    void receivedSample(const Set<String>&, Poco::UInt64) override {}

    // The condition runs with the mutex held, so it may read the recorder's fields directly but
    // must not call dataCount() or lock the mutex itself, which would deadlock. On time-out the
    // result is the condition's last value.
    bool waitFor(const std::function<bool()>& condition, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return _changed.wait_for(lock, std::chrono::seconds(seconds), condition);
    }

    // Takes the lock itself, so it is for use outside waitFor() conditions. An unknown name gets
    // an empty entry and returns 0.
    size_t dataCount(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return renditions[name].times.size();
    }

    // Writes the segments and a media playlist per rendition, and "master.m3u8" from the
    // topology's variants and groups.
    void writeFiles(const std::string& folder, const AutoPtr<LiveTopology>& topology)
    {
        // Held for the whole method; the lambda below reads renditions under it and takes no lock
        // of its own.
        std::lock_guard<std::mutex> guard(mutex);
        auto mediaPlaylist = [&](const AutoPtr<LiveTopology::Playlist>& playlist) {
            const std::string name = playlistName(playlist);
            const Rendition& r = renditions[name];
            // HLS wants a whole number of seconds that no segment's rounded length exceeds, hence
            // the rounding up.
            const int target = int(std::ceil(_segmentDuration));
            std::ostringstream text;
            text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << target
                 << "\n#EXT-X-MEDIA-SEQUENCE:0\n";
            for (const auto& segment : r.segments)
            {
                const std::string file = name + "-" + std::to_string(segment.first) + "." + extensionOf(playlist);
                std::ofstream(folder + "/" + file, std::ios::binary)
                    .write(reinterpret_cast<const char*>(segment.second.data()), std::streamsize(segment.second.size()));
                // Every segment is listed with the nominal length, the last one too. A 6 s film in
                // 5 s segments is therefore announced as 10 s, and duration checks need a
                // tolerance.
                text << "#EXTINF:" << _segmentDuration << ",\n" << file << "\n";
            }
            text << "#EXT-X-ENDLIST\n";
            std::ofstream(folder + "/" + name + ".m3u8") << text.str();
            // Returning the file name lets the master playlist write a rendition's files and refer
            // to them in a single expression.
            return name + ".m3u8";
        };
        auto codecs = [](const LiveTopology::CodecSet& set) {
            std::string joined;
            for (const String& codec : set)
                joined += (joined.empty() ? "" : ",") + codec.str();
            return joined;
        };
        std::ostringstream master;
        master << "#EXTM3U\n#EXT-X-VERSION:4\n";
        // Several variants may share a group, but its EXT-X-MEDIA entries are to appear once.
        // insert().second is true just the first time a name is seen.
        std::set<std::string> groupsWritten;
        for (const AutoPtr<LiveTopology::MainPlaylistDescription>& variant : topology->mainPlaylistDescriptions)
        {
            if (variant->audioGroup && groupsWritten.insert(variant->audioGroup->groupName().str()).second)
            {
                // One rendition of a group is marked as the default, the first in the list.
                bool first = true;
                for (const AutoPtr<LiveTopology::Playlist>& playlist : variant->audioGroup->playlists)
                {
                    master << "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"" << variant->audioGroup->groupName().str()
                           << "\",NAME=\"" << playlistName(playlist) << "\",DEFAULT=" << (first ? "YES" : "NO")
                           << ",URI=\"" << mediaPlaylist(playlist) << "\"\n";
                    first = false;
                }
            }
            master << "#EXT-X-STREAM-INF:BANDWIDTH=" << variant->bitrate() << ",CODECS=\"" << codecs(variant->codecs())
                   << "\"";
            if (variant->audioGroup)
                master << ",AUDIO=\"" << variant->audioGroup->groupName().str() << "\"";
            // The playlist's address has to follow its EXT-X-STREAM-INF line directly, so the
            // AUDIO attribute is added before the line break.
            master << "\n" << mediaPlaylist(variant->playlist) << "\n";
        }
        std::ofstream(folder + "/master.m3u8") << master.str();
    }

    // Public because tests lock it when they read several fields outside waitFor().
    std::mutex mutex;
    std::map<std::string, Rendition> renditions;
    std::vector<std::string> errors;
    std::vector<size_t> eosOrder; // errors seen when each eos came
    // Atomic because a test changes it while streaming threads read it without the mutex.
    std::atomic<int> throttleMs{0};

private:
    std::condition_variable _changed;
    double _segmentDuration;
};

// Sees the protected state tests look at and tells when its tear-down has finished.
class TestTranscoder : public GstLiveTranscoder
{
public:
    // The counter is shared, not owned: tear-down may finish after the test has dropped its last
    // reference to the transcoder, and the count must still be there to be raised.
    TestTranscoder(const std::string& client, const AutoPtr<LiveTopology>& topology, const std::string& path,
                   std::shared_ptr<std::atomic<int>> cleanedUp = nullptr)
        : GstLiveTranscoder(Logging::Tag(), client, topology, path, TranscodingOptions())
        , _cleanedUp(cleanedUp)
    {
    }

    void cleanup() override
    {
        // Copied to a local first, since the base class deletes this object and no member may be
        // read afterwards. Raising the count last means that a test which sees it knows the base
        // tear-down has returned.
        std::shared_ptr<std::atomic<int>> done = _cleanedUp;
        GstLiveTranscoder::cleanup(); // deletes this
        if (done)
            ++*done;
    }

    bool paused()
    {
        // The probes are added and removed on other threads, so they are read under the
        // transcoder's own mutex. A non-empty set means that the pipeline is held.
        Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
        return !pauseProbes.empty();
    }

    // Null for a transcoder that no position has started yet.
    GstElement* pipelineElement() { return pipeline; }

    // Lets a test call the protected probe directly, without a pad and without a running pipeline.
    GstPadProbeReturn probeCompressed(GstPadProbeInfo* info) { return compressedPadProbe(nullptr, info); }

private:
    std::shared_ptr<std::atomic<int>> _cleanedUp;
};

// Bundles what one transcoding needs and keeps it alive together. Most tests create a Job, call
// setPosition() on its transcoder and then wait on its recorder.
struct Job
{
    Job(const std::string& client, const AutoPtr<LiveTopology>& topology_, const std::string& path,
        double segmentDuration, std::shared_ptr<std::atomic<int>> cleanedUp = nullptr)
        : topology(topology_)
        , recorder(new Recorder(segmentDuration))
        , transcoder(new TestTranscoder(client, topology, path, cleanedUp))
    {
        // The transcoder gets a weak reference, so the job's own pointer is what keeps the
        // recorder alive. This happens before any setPosition(), so the first data already finds
        // its delegate.
        transcoder->setDelegate(Foundation::WeakPtr<Transcoder::Delegate>(AutoPtr<Transcoder::Delegate>(recorder)));
    }

    // Counts on a topology with at least one muxer that has a playlist.
    std::string firstPlaylist() const { return playlistName(topology->muxers[0].cast<LiveTopology::LiveMuxer>()->playlists[0]); }

    // Waits for the first rendition's first buffers; on time-out prints the pipeline as it
    // stands, so that a rare stall in a start says where it stopped.
    bool started(size_t buffers, int seconds)
    {
        // The condition reads the renditions without locking, because waitFor() already holds the
        // mutex.
        if (recorder->waitFor([&] { return recorder->renditions[firstPlaylist()].times.size() >= buffers; }, seconds))
            return true;
        // By now waitFor() has released the mutex, so dataCount() may take it again.
        const std::string heading = std::to_string(recorder->dataCount(firstPlaylist())) + " of " +
                                    std::to_string(buffers) + " buffers; the pipeline:";
        PelloroTest::printPipeline(transcoder->pipelineElement(), heading.c_str());
        return false;
    }

    bool allEos(int seconds)
    {
        return recorder->waitFor(
            [&] {
                // Goes by the topology and not by what was recorded, so a playlist that never
                // delivered anything keeps this from succeeding.
                for (const AutoPtr<Topology::Muxer>& muxer : topology->muxers)
                    for (const AutoPtr<LiveTopology::Playlist>& playlist :
                         muxer.cast<LiveTopology::LiveMuxer>()->playlists)
                        if (recorder->renditions[playlistName(playlist)].eos == 0)
                            return false;
                return true;
            },
            seconds);
    }

    // Members are built in this order and released in reverse, so the transcoder lets go first,
    // while its recorder and topology are still held.
    AutoPtr<LiveTopology> topology;
    AutoPtr<Recorder> recorder;
    AutoPtr<TestTranscoder> transcoder;
};

// Joins all segments received so far, in the order of their numbers, into one transport stream
// that ffprobe can read. The path is empty when nothing has arrived.
std::string firstSegmentFile(Recorder& recorder, const std::string& name, const std::string& folder)
{
    std::lock_guard<std::mutex> guard(recorder.mutex);
    const auto& segments = recorder.renditions[name].segments;
    if (segments.empty())
        return std::string();
    const std::string path = folder + "/first.ts";
    std::vector<unsigned char> all;
    for (const auto& segment : segments)
        all.insert(all.end(), segment.second.begin(), segment.second.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
    return path;
}

// The longest time between two arrivals of data within [from, to].
double longestGap(Recorder& recorder, const std::string& name, Clock::time_point from, Clock::time_point to)
{
    std::lock_guard<std::mutex> guard(recorder.mutex);
    const std::vector<Clock::time_point>& arrivals = recorder.renditions[name].arrivals;
    // Starting at from, and closing with the stretch up to to, makes silence at either edge count.
    // With arrivals at 0.2 and 1.2 s in a window of 1.5 s the gaps are 0.2, 1.0 and 0.3, so the
    // result is 1.0; with no arrival it is the whole window.
    Clock::time_point last = from;
    double longest = 0;
    for (const Clock::time_point& t : arrivals)
    {
        if (t < from || t > to)
            continue;
        longest = std::max(longest, std::chrono::duration<double>(t - last).count());
        last = t;
    }
    return std::max(longest, std::chrono::duration<double>(to - last).count());
}

// Collects the codec names that are reported. The test may read them while the pipeline is still
// reporting, hence the mutex.
class MissingCodecs : public CodecUtil::MissingCodecDelegate
{
public:
    void onMissingCodecReported(const String& message) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        reports.push_back(message.str());
    }
    std::mutex mutex;
    std::vector<std::string> reports;
};

} // namespace

class LiveTranscoder : public PipelineTest::PipelineSuite
{
protected:
    static void SetUpTestSuite()
    {
        // The resources are set before the base set-up runs. This static method hides the one in
        // PipelineSuite, so that has to be called by name.
        PelloroTest::useEngineResources(PelloroTest::treePath("PELLORO_RESOURCES_DIR"));
        PipelineSuite::SetUpTestSuite();
    }
};

TEST_F(LiveTranscoder, RegularTopologyPlaysAsHlsWith720pVideoAndTaggedAac)
{
    const double segment = 5.0, duration = 6.0;
    PelloroTest::LogCapture log;
    // 6 s in segments of 5 s gives a full segment and a short one, so playback crosses a segment
    // boundary in each rendition.
    Job job("client", regularTopology(segment, duration, -6), film1080p(), segment);
    job.transcoder->setPosition(0);
    ASSERT_TRUE(job.allEos(120)) << "every playlist ends";
    EXPECT_TRUE(job.recorder->errors.empty());

    PelloroTest::TempDir out;
    job.recorder->writeFiles(out.path(), job.topology);
    const std::string master = PelloroTest::shellQuote(out.file("master.m3u8"));
    // Decodes every stream of the master playlist and throws the result away. Only errors are
    // printed, and stderr is joined to the output, so an empty output means that ffmpeg had no
    // complaint.
    PelloroTest::CommandResult played =
        PelloroTest::runCommand("ffmpeg -v error -i " + master + " -map 0 -f null - 2>&1");
    EXPECT_EQ(played.exitCode, 0);
    EXPECT_EQ(played.output, "");

    int renditions = 0;
    bool sawAac = false;
    for (const AutoPtr<Topology::Muxer>& muxer : job.topology->muxers)
    {
        AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        for (const AutoPtr<LiveTopology::Playlist>& playlist : live->playlists)
        {
            SCOPED_TRACE(playlistName(playlist));
            ++renditions;
            const std::string media = PelloroTest::shellQuote(out.file(playlistName(playlist) + ".m3u8"));
            const std::vector<double> lasting = numbers(ffprobe("-show_entries format=duration -of csv=p=0 " + media));
            ASSERT_FALSE(lasting.empty());
            // One whole segment of tolerance, because the playlists announce nominal lengths.
            EXPECT_NEAR(lasting[0], duration, segment);
            if (live->extension == "ts")
            {
                const std::string size =
                    ffprobe("-select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + media);
                // ffprobe may print the size more than once for a transport stream, so the first
                // line is compared. The source is 1920x1080, so this also shows that the picture
                // was scaled down.
                EXPECT_EQ(size.substr(0, size.find('\n')), "1280,720");
            }
            if (live->extension == "aac")
            {
                sawAac = true;
                std::ifstream in(out.file(playlistName(playlist) + "-0.aac"), std::ios::binary);
                // 74 bytes of ID3 tag plus the two bytes that hold the 12-bit ADTS sync word: 0xFF
                // and the upper half of the next byte.
                std::vector<unsigned char> head(76);
                in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
                ASSERT_EQ(in.gcount(), 76);
                EXPECT_EQ(std::string(head.begin(), head.begin() + 3), "ID3");
                EXPECT_EQ(head[74], 0xFF) << "ADTS sync word right behind the 74-byte tag";
                EXPECT_EQ(head[75] & 0xF0, 0xF0);
            }
        }
    }
    EXPECT_EQ(renditions, 3);
    // Without this the header checks above could be passed over unnoticed, as they run just for a
    // playlist with the "aac" extension.
    EXPECT_TRUE(sawAac);
    // The AAC rendition comes from the platform's own encoder, not a stand-in.
    EXPECT_FALSE(ElementStandIns::has("caaac"));
    for (const std::string& text : log.texts())
        EXPECT_EQ(text.find("Element 'caaac' is not available"), std::string::npos) << text;
}

// Where no hardware encoder opens, "vtenc_h264_hw" is not even registered: switching hardware
// encoding on still encodes through the encoder program.
TEST_F(LiveTranscoder, HardwareEncodingWithoutHardwareEncodesThroughTheEncoderProgram)
{
    GstElementFactory* hardware = gst_element_factory_find("vtenc_h264_hw");
    if (hardware)
    {
        // Finding a factory hands out a reference, which is given back before the test is skipped.
        gst_object_unref(hardware);
        GTEST_SKIP() << "this machine has a hardware encoder";
    }
    TranscodingPreferences& preferences = TranscodingPreferences::instance();
    const String& key = TranscodingPreferences::KEY_ENABLE_HARDWARE_ACCELERATED_ENCODING;
    // Preferences are shared by the whole program, so the old value is kept for the tests that
    // follow.
    const TranscodingPreferences::Value before = preferences.getPreferenceValue(key);
    preferences.setPreferenceValue(key, TranscodingPreferences::Value(true));

    std::set<std::string> factories;
    {
        Job job("client", singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoProfile(-6)}}), smallFilm(),
                3.0);
        const std::string name = job.firstPlaylist();
        job.transcoder->setPosition(0);
        const bool encoded = job.recorder->waitFor([&] { return !job.recorder->renditions[name].times.empty(); }, 60);
        // Once data has been written the pipeline is complete, with its encoder in place, and its
        // elements can be listed.
        if (encoded)
        {
            // Goes into nested bins as well, since an encoder or decoder need not sit directly in
            // the pipeline.
            GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(job.transcoder->pipelineElement()));
            GValue item = G_VALUE_INIT;
            while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK)
            {
                GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
                if (factory)
                    factories.insert(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
                // Drops the reference to the element before the iterator fills the value again.
                g_value_reset(&item);
            }
            g_value_unset(&item);
            gst_iterator_free(elements);
        }
        // Restored before the assertion, which would leave the test at once and keep hardware
        // encoding switched on for the others.
        preferences.setPreferenceValue(key, before);
        ASSERT_TRUE(encoded) << "the video branch wrote data";
        EXPECT_TRUE(job.recorder->errors.empty());
    }
    // The names are kept in a set, so 1 says that the element is there, not how many there are.
    EXPECT_EQ(factories.count("strevane"), 1u);
    EXPECT_EQ(factories.count("vtenc_h264"), 0u);
}

TEST_F(LiveTranscoder, FirstPositionStartsThereAndLaterPositionsSeekWithoutRebuilding)
{
    struct Case
    {
        bool accurate;
        // Key frames are 2 s apart, so a seek to 12.5 s that is not accurate lands on the one at
        // 12.0.
        double expectedFirst; // seconds of stream time
        bool transportStream;
    };
    const Case cases[] = {{true, 12.5, false}, {false, 12.0, false}, {true, 12.5, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.accurate ? "accurate" : "key frame");
        SCOPED_TRACE(c.transportStream ? "transport stream" : "Matroska");
        PelloroTest::LogCapture log;
        // tsdemux names its pads after the PID
        Job job("client",
                singleMuxerTopology(LiveTopology::Regular, "",
                                    {{c.transportStream ? "video_0100" : "video_0", videoProfile(300000)}}),
                c.transportStream ? smallFilmTs() : smallFilm(), 3.0);
        // Set ahead of the first position, because that already seeks.
        job.transcoder->transcodingQuirks().seekAccurately() = c.accurate;
        job.transcoder->setPosition(12.5);
        const std::string name = job.firstPlaylist();
        // Waits for enough data to hold a complete picture that ffprobe can decode.
        ASSERT_TRUE(job.recorder->waitFor([&] { return job.recorder->renditions[name].times.size() >= 20; }, 30));

        PelloroTest::TempDir out;
        const std::string file = firstSegmentFile(*job.recorder, name, out.path());
        // "%+#1" ends the reading after one packet, so that the first picture's time is enough and
        // the rest is not decoded.
        const std::vector<double> pts = numbers(ffprobe(
            "-select_streams v:0 -show_entries frame=pts_time -read_intervals %+#1 -of csv=p=0 " +
            PelloroTest::shellQuote(file)));
        ASSERT_FALSE(pts.empty());
        // For an accurate start the picture is expected at 3600 + 12.5 = 3612.5 s. The tolerance
        // is just over one picture at 25 fps, 0.04 s.
        EXPECT_NEAR(pts[0], TS_OFFSET + c.expectedFirst, 0.041);

        // The second position is tried in the accurate cases alone, where output is sure to
        // continue near the requested time.
        if (!c.accurate)
            continue;
        job.transcoder->setPosition(20.0);
        // Looks through all the times, as data from the first position may still arrive ahead of
        // the new. NONE is left out because as a number it would pass for a late time.
        ASSERT_TRUE(job.recorder->waitFor(
            [&] {
                for (Poco::UInt64 t : job.recorder->renditions[name].times)
                    if (t != NONE && t >= Poco::UInt64(19.9e9))
                        return true;
                return false;
            },
            30))
            << "output continues from the new position";
        // One creation message and one seek to 20 s show that the running pipeline was moved and
        // not built again.
        int created = 0, seeks = 0;
        for (const std::string& text : log.texts("transcoding.transcoder"))
        {
            created += text.find("Creating transcoder for '") == 0;
            seeks += text == "Seeking to 20.000000s";
        }
        EXPECT_EQ(created, 1);
        EXPECT_EQ(seeks, 1);
    }
}

TEST_F(LiveTranscoder, DisabledOutputStaysSilentUntilTheNextPosition)
{
    Job job("client", singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}, {"audio_1", AutoPtr<Profile>(AudioTranscodingProfile::forName("96"))}}),
            smallFilm(), 3.0);
    const std::string name = job.firstPlaylist();
    // Slows the pipeline down so that it has not run to its end by the time output is disabled.
    job.recorder->throttleMs = 5;
    job.transcoder->setPosition(0);
    ASSERT_TRUE(job.recorder->waitFor([&] { return job.recorder->renditions[name].times.size() >= 5; }, 30));
    job.transcoder->disableOutputUntilPositionIsSet();
    // The brake is released after the output is disabled, so the pipeline can race ahead during
    // the sleep. Any buffer that slipped through would raise the count.
    job.recorder->throttleMs = 0;
    const size_t before = job.recorder->dataCount(name);
    // The pipeline runs on to its end meanwhile; none of it may arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(job.recorder->dataCount(name), before);
    // The end of stream has to stay silent too, or a session would take the rendition as finished.
    EXPECT_EQ(job.recorder->renditions[name].eos, 0);

    job.transcoder->setPosition(6.0);
    // Everything up to index before came ahead of the silence, so the entry at that index is the
    // first after the new position.
    ASSERT_TRUE(job.recorder->waitFor([&] { return job.recorder->renditions[name].times.size() > before; }, 30));
    std::lock_guard<std::mutex> guard(job.recorder->mutex);
    const std::vector<Poco::UInt64>& times = job.recorder->renditions[name].times;
    // Not accurate: the demuxer may land up to one key-frame interval (2 s) early.
    const Poco::UInt64 resumed = times[before];
    // For 6.0 s the key frame may lie as early as 4 s; the limits of 3.9 and 6.1 add 0.1 s on
    // either side. Data without a time is accepted as well.
    EXPECT_TRUE(resumed == NONE || (resumed >= Poco::UInt64(3.9e9) && resumed <= Poco::UInt64(6.1e9))) << resumed;
}

TEST_F(LiveTranscoder, IFrameOnlyLetsOneKeyFramePerTenSecondsThrough)
{
    Job job("client", singleMuxerTopology(LiveTopology::IFrame, "iframe", {{"video_0", AutoPtr<Profile>(new VideoIFrameProfile())}}),
            smallFilm(), 3.0);
    // The flag goes on before the start, so that it applies from the first picture.
    job.transcoder->iFrameOnly = true;
    job.transcoder->setPosition(0);
    ASSERT_TRUE(job.allEos(60));
    EXPECT_TRUE(job.recorder->errors.empty());

    PelloroTest::TempDir out;
    const std::string file = firstSegmentFile(*job.recorder, job.firstPlaylist(), out.path());
    std::vector<double> times =
        numbers(ffprobe("-select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + PelloroTest::shellQuote(file)));
    for (double& t : times)
        t = std::round((t - TS_OFFSET) * 10) / 10;
    // The source has a key frame every 2 s for 24 s. Of these 0, 10 and 20 remain. Taking off the
    // hour and rounding to tenths makes an exact comparison possible.
    EXPECT_EQ(times, (std::vector<double>{0, 10, 20}));
}

TEST_F(LiveTranscoder, PausingTheOtherTranscodersOfAClientHoldsOnlyThemForAWhile)
{
    // Builds a new topology for every job, since a job's transcoder works on branches and muxers
    // of its own.
    auto passthrough = [] {
        return singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}});
    };
    // The client name is what ties transcoders together: the first two share "one", and the third
    // stands for somebody else.
    Job asking("one", passthrough(), smallFilm(), 3.0);
    Job sameClient("one", passthrough(), smallFilm(), 3.0);
    Job otherClient("two", passthrough(), smallFilm(), 3.0);
    std::vector<Job*> jobs = {&asking, &sameClient, &otherClient};
    for (Job* job : jobs)
    {
        // Slow enough to run for several seconds.
        job->recorder->throttleMs = 8;
        job->transcoder->setPosition(0);
    }
    // All three must be delivering first, or a slow start would be taken for a pause.
    for (Job* job : jobs)
        ASSERT_TRUE(job->started(3, 30));

    // A single request holds the other transcoder of the client for about a second.
    const Clock::time_point start = Clock::now();
    // Probes are set up and removed on other threads, so the test polls for both changes instead
    // of expecting them at once.
    asking.transcoder->temporarilyPauseOtherTranscodersFromSameClient(1000);
    ASSERT_TRUE(waitUntil([&] { return sameClient.transcoder->paused(); }, 2000));
    EXPECT_FALSE(asking.transcoder->paused());
    EXPECT_FALSE(otherClient.transcoder->paused());
    ASSERT_TRUE(waitUntil([&] { return !sameClient.transcoder->paused(); }, 3000));
    const double held = std::chrono::duration<double>(Clock::now() - start).count();
    // The time runs from the request, not from the moment the pause was seen; the lower limit
    // leaves 0.1 s for inaccuracy.
    EXPECT_GE(held, 0.9);
    EXPECT_LT(held, 2.5);
    const Clock::time_point end = Clock::now();
    // The probes alone say that a pause was requested. The gap in the arrivals shows that data
    // really stopped.
    EXPECT_GT(longestGap(*sameClient.recorder, sameClient.firstPlaylist(), start, end), 0.7);
    // Loose on purpose: a busy machine may stall any pipeline for a moment, never for the pause.
    EXPECT_LT(longestGap(*otherClient.recorder, otherClient.firstPlaylist(), start, end), 0.8);

    // A second request within the second starts the time again.
    const Clock::time_point again = Clock::now();
    asking.transcoder->temporarilyPauseOtherTranscodersFromSameClient(1000);
    ASSERT_TRUE(waitUntil([&] { return sameClient.transcoder->paused(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    asking.transcoder->temporarilyPauseOtherTranscodersFromSameClient(1000);
    ASSERT_TRUE(waitUntil([&] { return !sameClient.transcoder->paused(); }, 3000));
    // The second request comes after about 0.5 s and runs for 1 s, so the pause ends near 1.5 s.
    // Without the restart it would end near 1.0.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - again).count(), 1.4);

    // setPosition ends a pause at once.
    asking.transcoder->temporarilyPauseOtherTranscodersFromSameClient(5000);
    ASSERT_TRUE(waitUntil([&] { return sameClient.transcoder->paused(); }, 2000));
    // The next check does not poll: the pause must be over by the time setPosition() returns, long
    // before its 5 s have passed.
    sameClient.transcoder->setPosition(2.0);
    EXPECT_FALSE(sameClient.transcoder->paused());
}

TEST_F(LiveTranscoder, ReleasingAPausedTranscoderCancelsItsResume)
{
    auto cleanedUp = std::make_shared<std::atomic<int>>(0);
    Job asking("one", singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}}), smallFilm(), 3.0);
    // Created with new so that the test chooses the moment of release, in the middle of the pause.
    Job* paused = new Job("one", singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}}),
                          smallFilm(), 3.0, cleanedUp);
    paused->recorder->throttleMs = 8;
    paused->transcoder->setPosition(0);
    ASSERT_TRUE(paused->started(1, 30));
    // Long enough that a stalled test thread still deletes the transcoder while it is paused.
    const auto resumeDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    asking.transcoder->temporarilyPauseOtherTranscodersFromSameClient(4000);
    ASSERT_TRUE(waitUntil([&] { return paused->transcoder->paused(); }, 3000));
    // Begins after the pause is in place, so that only messages from the release onwards are
    // counted.
    PelloroTest::LogCapture log;
    delete paused; // the last reference
    // Tear-down goes on after the delete returns. Waiting for the count keeps it apart from the
    // timer that is checked next.
    ASSERT_TRUE(waitUntil([&] { return cleanedUp->load() == 1; }, 60000));
    // Nothing may run the resume on the deleted transcoder once it is due.
    std::this_thread::sleep_until(resumeDue + std::chrono::milliseconds(1000));
    int resumed = 0;
    for (const std::string& text : log.texts("transcoding.transcoder"))
        resumed += text == "Resuming pipeline";
    // A resume timer that still fired would log the same text again and make the count 2.
    EXPECT_EQ(resumed, 1) << "only the tear-down's own resume";
}

TEST_F(LiveTranscoder, TruncatedFilesEndOrFailOnce)
{
    {
        SCOPED_TRACE("index in front: the media ends early, every playlist ends, no error");
        Job job("client",
                singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoProfile(300000)}, {"audio_0", AutoPtr<Profile>(AudioTranscodingProfile::forName("96"))}}),
                truncatedFilm(true), 3.0);
        job.transcoder->setPosition(0);
        // Half of the media data is missing, but what is there can be decoded, so the end is a
        // normal one for video and audio alike.
        EXPECT_TRUE(job.allEos(60));
        std::lock_guard<std::mutex> guard(job.recorder->mutex);
        EXPECT_TRUE(job.recorder->errors.empty());
    }
    {
        SCOPED_TRACE("index lost: one readable error");
        Job job("client",
                singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoProfile(300000)}, {"audio_0", AutoPtr<Profile>(AudioTranscodingProfile::forName("96"))}}),
                truncatedFilm(false), 3.0);
        job.transcoder->setPosition(0);
        ASSERT_TRUE(job.recorder->waitFor([&] { return !job.recorder->errors.empty(); }, 30));
        // The demuxer posts the error again on the end of stream the first one sends.
        EXPECT_FALSE(job.recorder->waitFor([&] { return job.recorder->errors.size() > 1; }, 1));
        std::lock_guard<std::mutex> guard(job.recorder->mutex);
        ASSERT_EQ(job.recorder->errors.size(), 1u);
        EXPECT_EQ(job.recorder->errors[0], "This file contains no playable streams.");
    }
}

// Decodebin marks a stream without a decoder as a dead end before it emits "unknown-type" for it;
// another of its streaming threads may then find nothing left to expose and post its missing-plug-in
// error first. Held in the signal, this posts that error the same way and gives it a moment to be
// handled before the signal's handlers run.
struct LateUnknownType
{
    // The recorder is kept by reference and used from the hook, so it has to outlive this object.
    explicit LateUnknownType(Recorder& recorder_)
        : recorder(recorder_)
    {
        // The signal can be looked up once its class is loaded, which making an element brings
        // about. The element serves no other purpose and is released again.
        GstElement* probe = gst_element_factory_make("decodebin", nullptr);
        signal = probe ? g_signal_lookup("unknown-type", G_OBJECT_TYPE(probe)) : 0;
        if (probe)
            gst_object_unref(probe);
        // Emission hooks run before the handlers connected to the signal.
        if (signal)
            hook = g_signal_add_emission_hook(signal, 0, &LateUnknownType::held, this, nullptr);
    }
    ~LateUnknownType()
    {
        // The hook was given this object as its data, so it must be gone before the object is.
        if (hook)
            g_signal_remove_emission_hook(signal, hook);
    }

    // Runs on the streaming thread that emits the signal, and holds up that emission until it
    // returns.
    static gboolean held(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        auto* self = static_cast<LateUnknownType*>(data);
        // The first value of an emission is the object that emits it, here the decodebin.
        GstElement* decodeBin = count ? GST_ELEMENT(g_value_get_object(&values[0])) : nullptr;
        // The exchange lets exactly one emission through, even if several threads emit at the same
        // moment.
        if (decodeBin && !self->posted.exchange(true))
        {
            GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
                                                "Your GStreamer installation is missing a plug-in.");
            // The message keeps a copy of the error, so the original is freed here; posting takes
            // over the message itself.
            gst_element_post_message(decodeBin, gst_message_new_error(GST_OBJECT(decodeBin), error, "no suitable plugins found"));
            g_error_free(error);
            // Returns as soon as the recorder has an error and gives up after 1 s. If the
            // transcoder holds the early error back until the codec is known, the emission then
            // simply goes on.
            self->recorder.waitFor([self] { return !self->recorder.errors.empty(); }, 1);
        }
        // TRUE keeps the hook installed. With FALSE GLib would remove it, and the destructor would
        // ask for it a second time.
        return TRUE;
    }

    Recorder& recorder;
    guint signal = 0;
    gulong hook = 0;
    // Set on a streaming thread and read by the test.
    std::atomic<bool> posted{false};
};

// Runs in child processes in which every AC-3 decoder is ranked out of use: once as it comes, and
// once with the missing-plug-in error ahead of "unknown-type".
TEST_F(LiveTranscoder, MissingAc3DecoderIsNamedInTheErrorAndReported)
{
    // Unset in the parent, which then starts this same test once per mode; in a child it holds the
    // mode.
    const char* mode = std::getenv("LIVE_TRANSCODER_NO_AC3");
    if (!mode)
    {
        // readlink() writes no terminating zero. The zero-filled buffer and the length of one less
        // provide it.
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        for (const char* childMode : {"prompt", "late-signal"})
        {
            SCOPED_TRACE(childMode);
            // GStreamer reads the ranks from the environment when it is initialised, which has
            // already happened in this process. A new one is needed for them to take effect.
            PelloroTest::CommandResult child = PelloroTest::runCommand(
                std::string("LIVE_TRANSCODER_NO_AC3=") + childMode +
                " GST_PLUGIN_FEATURE_RANK=a52dec:NONE,avdec_ac3:NONE,avdec_ac3_fixed:NONE,avdec_eac3:NONE " +
                PelloroTest::shellQuote(self) +
                " --gtest_filter=LiveTranscoder.MissingAc3DecoderIsNamedInTheErrorAndReported 2>&1");
            EXPECT_EQ(child.exitCode, 0) << child.output;
            // The exit code is also 0 when the filter matches no test, so the summary has to say
            // that one test passed.
            EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        }
        return;
    }
    // The platform's own AC-3 decoders and VLC's register after start-up, out of the variable's reach.
    for (const char* name : {"coreaudiodec_AC-3_lavc", "coreaudiodec_CAC3_lavc", "vlcaudiodecoder_ac3",
                             "vlcaudiodecoder_eac3"})
        if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name))
        {
            // A rank of none keeps decodebin from choosing the element, although it remains
            // registered.
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
            gst_object_unref(feature);
        }
    // The name opens the sentence that the user gets to see.
    Core::InfoUtil::instance().setApplicationName("Pelloro");
    MissingCodecs reports;
    CodecUtil::instance()->addMissingCodecDelegate(&reports);
    Job job("client",
            singleMuxerTopology(LiveTopology::Regular, "", {{"audio_0", AutoPtr<Profile>(AudioTranscodingProfile::forName("96"))}}),
            ac3Only(), 3.0);
    // Declared after the job and so destroyed before it, which removes the hook while the recorder
    // still exists.
    std::unique_ptr<LateUnknownType> late;
    if (std::string(mode) == "late-signal")
    {
        late.reset(new LateUnknownType(*job.recorder));
        // Without a hook the child would pass in this mode without having changed the order of
        // anything.
        ASSERT_NE(late->hook, 0u);
    }
    job.transcoder->setPosition(0);
    ASSERT_TRUE(job.recorder->waitFor([&] { return !job.recorder->errors.empty(); }, 30));
    if (late)
    {
        // Shows that the early error was really posted and the unusual order was tried.
        EXPECT_TRUE(late->posted.load());
    }
    // CodecUtil holds a plain pointer to this local object, so it is taken off the list while the
    // object still exists.
    CodecUtil::instance()->removeMissingCodecDelegate(&reports);
    {
        std::lock_guard<std::mutex> guard(job.recorder->mutex);
        // Both modes must give the same single error with the codec's name; the general
        // missing-plug-in text must not appear, nor a second entry.
        EXPECT_EQ(job.recorder->errors,
                  std::vector<std::string>{"Pelloro is missing codec: AC3. Please see Pelloro properties, this can most "
                                           "likely be resolved."});
    }
    // Every error message reports its codecs; the pipeline may post one more while it ends.
    std::lock_guard<std::mutex> guard(reports.mutex);
    ASSERT_FALSE(reports.reports.empty());
    for (const std::string& report : reports.reports)
        EXPECT_EQ(report, "AC3");
}

TEST_F(LiveTranscoder, ErrorTextsFromTheBus)
{
    Job job("client", singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}}), smallFilm(), 3.0);
    // Keeps the pipeline alive long enough to post errors on its bus.
    job.recorder->throttleMs = 5;
    job.transcoder->setPosition(0);
    ASSERT_TRUE(job.started(1, 30));
    GstElement* pipeline = job.transcoder->pipelineElement();
    // Posts in the pipeline's name, so that the error takes the same way over the bus as one from
    // a real element.
    auto post = [&](GQuark domain, int code, const char* text) {
        GError* error = g_error_new_literal(domain, code, text);
        gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error, "test"));
        g_error_free(error);
    };
    // A client that went away is no error to show.
    post(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "error: Failed writing output data to stream (closed)");
    post(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "Could not decode stream.");
    // The write error was posted first. Had it been passed on, it would stand ahead of the decode
    // error in the list compared below.
    ASSERT_TRUE(job.recorder->waitFor([&] { return !job.recorder->errors.empty(); }, 10));
    ASSERT_TRUE(job.allEos(30)) << "the error drives the pipeline to its end";
    std::lock_guard<std::mutex> guard(job.recorder->mutex);
    EXPECT_EQ(job.recorder->errors, std::vector<std::string>{"Could not decode stream."});
}

// The transcoder is never started here; the probe is called by hand with buffers made for the
// purpose.
TEST_F(LiveTranscoder, KeyFrameFilterWritesOnlyItsOwnCopyOfABuffer)
{
    Job job("client", singleMuxerTopology(LiveTopology::IFrame, "iframe", {{"video_0", AutoPtr<Profile>(new VideoIFrameProfile())}}),
            smallFilm(), 3.0);
    struct Case
    {
        const char* what;
        double pts, dts; // seconds; negative: none
        bool delta;
        GstPadProbeReturn expected;
    };
    // The rows depend on their order, since the filter remembers the last picture it let through.
    // After 0 s, 4 s is too soon and 10 s is far enough. The buffer without times passes and
    // leaves that memory alone: 12 - 10 = 2 s is dropped, and 20 - 10 = 10 s passes.
    const Case cases[] = {
        {"first key frame", 0.0, -0.08, false, GST_PAD_PROBE_OK},
        {"delta unit", 0.04, 0.0, true, GST_PAD_PROBE_DROP},
        {"key frame 4 s later", 4.0, 3.92, false, GST_PAD_PROBE_DROP},
        {"key frame 10 s later", 10.0, 9.92, false, GST_PAD_PROBE_OK},
        {"no times at all", -1, -1, false, GST_PAD_PROBE_OK},
        {"only a decode time, 2 s later", -1, 12.0, false, GST_PAD_PROBE_DROP},
        {"only a decode time, 10 s later", -1, 20.0, false, GST_PAD_PROBE_OK},
    };
    job.transcoder->iFrameOnly = true;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
        // Any negative number stands for no time, so the first row's -0.08 also becomes a buffer
        // without a decode time.
        GST_BUFFER_PTS(buffer) = c.pts < 0 ? GST_CLOCK_TIME_NONE : GstClockTime(c.pts * GST_SECOND);
        GST_BUFFER_DTS(buffer) = c.dts < 0 ? GST_CLOCK_TIME_NONE : GstClockTime(c.dts * GST_SECOND);
        if (c.delta)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        const GstClockTime originalDts = GST_BUFFER_DTS(buffer);
        // The second reference makes the buffer shared and so not writable. The filter has to
        // change the decode time on a copy.
        GstBuffer* shared = gst_buffer_ref(buffer); // another holder, as behind a tee
        GstPadProbeInfo info = {};
        info.type = GST_PAD_PROBE_TYPE_BUFFER;
        info.data = buffer;
        EXPECT_EQ(job.transcoder->probeCompressed(&info), c.expected);
        EXPECT_EQ(GST_BUFFER_DTS(shared), originalDts) << "the other holder's buffer is untouched";
        // The probe may have put a copy in the place of the buffer, so what it left in the info is
        // examined and released, not the original pointer.
        GstBuffer* passed = GST_PAD_PROBE_INFO_BUFFER(&info);
        if (c.expected == GST_PAD_PROBE_OK && c.pts >= 0)
        {
            // A picture that passes is decoded on its own, so it gets its presentation time as its
            // decode time.
            EXPECT_EQ(GST_BUFFER_DTS(passed), GST_BUFFER_PTS(passed));
        }
        gst_buffer_unref(passed);
        gst_buffer_unref(shared);
    }
    // Without the flag everything passes.
    job.transcoder->iFrameOnly = false;
    // A delta unit would be the first to go if the filter were still active.
    GstBuffer* delta = gst_buffer_new();
    GST_BUFFER_FLAG_SET(delta, GST_BUFFER_FLAG_DELTA_UNIT);
    GstPadProbeInfo info = {};
    info.type = GST_PAD_PROBE_TYPE_BUFFER;
    info.data = delta;
    EXPECT_EQ(job.transcoder->probeCompressed(&info), GST_PAD_PROBE_OK);
    gst_buffer_unref(delta);
}

TEST(LiveTranscoderErrorText, MissingCodecSentence)
{
    // This test does not use the pipeline suite, so it sees to the initialisation of GStreamer
    // itself.
    PelloroTest::ensureGstInit();
    Core::InfoUtil::instance().setApplicationName("Pelloro");
    struct Case
    {
        const char* what;
        GQuark domain;
        int code;
        std::vector<const char*> missing;
        const char* expected;
    };
    // For the two codes that just say a codec or plug-in is missing, the sentence replaces the
    // message. For others it is put on a line below, and with no codec missing the message stays
    // alone. Two entries turn "codec" into "codecs".
    const Case cases[] = {
        {"no missing codec: the message as it is", GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, {}, "Broken."},
        {"one codec, codec-not-found", GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, {"audio/x-ac3"},
         "Pelloro is missing codec: AC3. Please see Pelloro properties, this can most likely be resolved."},
        {"two codecs, missing plug-in", GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, {"audio/x-ac3", "audio/x-dts"},
         "Pelloro is missing codecs: AC3, DTS. Please see Pelloro properties, this can most likely be resolved."},
        {"a demux error keeps its message", GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, {"audio/x-ac3"},
         "Broken.\nPelloro is missing codec: AC3. Please see Pelloro properties, this can most likely be resolved."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        GError* error = g_error_new_literal(c.domain, c.code, "Broken.");
        Set<String> missing;
        // The missing formats are given as caps names; "audio/x-ac3" comes back as "AC3" in the
        // sentence.
        for (const char* caps : c.missing)
            missing.insert(String(caps));
        String list;
        EXPECT_EQ(BaseGstTranscoder::errorText(error, missing, list).str(), c.expected);
        g_error_free(error);
    }
}

TEST_F(LiveTranscoder, EveryTearDownFinishesAlsoAfterTheMainLoopHasQuit)
{
    // One counter for all eight jobs, raised once per finished tear-down.
    auto cleanedUp = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < 8; ++i)
    {
        // Odd numbers belong to client "one" and even ones to "two", so each client has four jobs.
        jobs.emplace_back(new Job(i % 2 ? "one" : "two",
                                  singleMuxerTopology(LiveTopology::Regular, "", {{"video_0", videoPassthrough()}}),
                                  smallFilm(), 3.0, cleanedUp));
        jobs.back()->recorder->throttleMs = 4;
        if (i != 7) // one is never started
            jobs.back()->transcoder->setPosition(i);
    }
    // The job that was never started has no pipeline, and waiting for its data would only use up
    // the 30 s.
    for (auto& job : jobs)
        if (job->transcoder->pipelineElement())
            job->recorder->waitFor([&] { return !job->recorder->renditions[job->firstPlaylist()].times.empty(); }, 30);
    // Job 0 pauses its fellows 2, 4 and 6, and job 1 pauses 3 and 5. The 5 s are meant to last
    // into the tear-down, so that some transcoders are released while held.
    jobs[0]->transcoder->temporarilyPauseOtherTranscodersFromSameClient(5000);
    jobs[1]->transcoder->temporarilyPauseOtherTranscodersFromSameClient(5000);
    ASSERT_TRUE(waitUntil([&] { return jobs[2]->transcoder->paused() && jobs[3]->transcoder->paused(); }, 3000));

    // A fixed seed gives the same order in every run, while mixing paused, running and unstarted
    // jobs over both halves.
    std::mt19937 random(20);
    std::shuffle(jobs.begin(), jobs.end(), random);
    for (int i = 0; i < 4; ++i)
        jobs[i].reset();
    ASSERT_TRUE(waitUntil([&] { return cleanedUp->load() == 4; }, 20000)) << cleanedUp->load();

    // The remaining four have to finish without the main loop, so their tear-down must not wait
    // for anything that is scheduled on it.
    loop.stop();
    for (int i = 4; i < 8; ++i)
        jobs[i].reset();
    // Kept in a variable and checked last, so that the loop runs again for the following tests
    // even when this one fails.
    const bool finished = waitUntil([&] { return cleanedUp->load() == 8; }, 20000);
    loop.start();
    EXPECT_TRUE(finished) << cleanedUp->load() << " of 8 torn down";
}
