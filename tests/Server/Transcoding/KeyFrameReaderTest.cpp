// The key frames read from files as people have them, made with ffmpeg: each index must list the
// key frames ffprobe lists (spaced alike) and the key units the pipeline's own demuxer and H.264
// post-processor deliver (at their running times), within one tick of the container's time
// base. Damaged and foreign files give what is left of the index, or none, never a crash.
#include "Server/Transcoding/Bootstrap.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/KeyUnitProbe.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"
#include "KeyFrameChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace KeyFrameChecks;
using PelloroTest::mediaFixture;
using PelloroTest::shellQuote;

namespace {

// One picture and one sound input; the length limits the output. The option strings end in a space
// because they are joined as they stand.
const std::string TINY = "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 30 ";
// 250 frames at 25 per second are 10 seconds, so 30 seconds hold key frames at 0, 10 and 20 s.
// With scene cuts off, the encoder adds none of its own.
const std::string TEN_SECOND_GROUPS =
    "-c:v libx264 -preset ultrafast -x264-params keyint=250:min-keyint=250:scenecut=0 -pix_fmt yuv420p ";
// A key frame every 2 seconds, 15 in all. B-frames make the decoding order differ from the order
// of showing, so an index built from decode times would be off.
const std::string B_FRAMES =
    "-c:v libx264 -preset veryfast -bf 3 -x264-params keyint=50:min-keyint=50:scenecut=0 -pix_fmt yuv420p ";

// One file with the way its index should be found and the precision to expect.
struct FileCase
{
    // Also becomes the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    std::string (*make)();
    // Tells whether the container's own index was enough or the frames had to be gone through.
    // Wrong times and a needless scan thus fail separately.
    KeyFrameIndex::Method method;
    long long tick; // of the container's time base, in ns
    // ffprobe also flags an open GOP's recovery points, which are no key units for the
    // passthrough branch: the index then lists a part of ffprobe's key frames.
    bool ffprobeListsKeyUnits;
};

// GoogleTest finds this by the argument's namespace, and the instantiation below uses it to name
// the tests.
void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string mkvWithCues()
{
    return mediaFixture("cues.mkv", TINY + TEN_SECOND_GROUPS + "-c:a aac");
}

// The packets are copied from the file with cues, so both files hold the same key frames and only
// the way to find them differs. The fixture's path follows the arguments, here as the target of
// the redirection.
std::string mkvWithoutCues()
{
    // A non-seekable output gets no cues.
    return mediaFixture("no-cues.mkv", "-i " + shellQuote(mkvWithCues()) + " -c copy -f matroska pipe:1 | cat >");
}

// By default ffmpeg writes the movie box after the media data, so a reader has to go past the data
// to find it.
std::string mp4IndexAtEnd()
{
    return mediaFixture("index-at-end.mp4", TINY + TEN_SECOND_GROUPS + "-c:a aac");
}

// The same content with the movie box in front, which is also why half of this file still has a
// complete sample table.
std::string mp4FastStart()
{
    return mediaFixture("fast-start.mp4", TINY + TEN_SECOND_GROUPS + "-c:a aac -movflags +faststart");
}

// 250 frames at 30 per second last 8.333 s, which is no whole number of nanoseconds, so rounding
// errors would show.
std::string mov30fps()
{
    return mediaFixture("thirty-fps.mov", "-f lavfi -i testsrc2=size=160x90:rate=30 -f lavfi -i sine=sample_rate=48000 "
                                          "-t 30 -c:v libx264 -preset ultrafast -x264-params keyint=250 "
                                          "-pix_fmt yuv420p -c:a aac");
}

// With B-frames the first picture is shown later than it is decoded. The edit list makes up for
// this, and the index has to apply it.
std::string mp4BFrames()
{
    return mediaFixture("b-frames.mp4", TINY + B_FRAMES + "-c:a aac");
}

// The movie box at the start lists no samples here; each key frame opens a fragment, and the index
// has to be gathered from those.
std::string fragmentedMp4()
{
    return mediaFixture("fragmented.mp4", TINY + B_FRAMES + "-c:a aac -movflags frag_keyframe+empty_moov");
}

// In this mode each transport packet has a four-byte prefix, making 192 bytes and not 188.
std::string m2tsBFrames()
{
    return mediaFixture("b-frames.m2ts", TINY + B_FRAMES + "-c:a ac3 -mpegts_m2ts_mode 1");
}

// Here ffmpeg adds a list of key frames to the file's metadata; the plain variant below lacks it
// and has to be scanned.
std::string flvWithIndex()
{
    return mediaFixture("indexed.flv", TINY + B_FRAMES + "-c:a aac -flvflags add_keyframe_index");
}

std::string flvWithoutIndex()
{
    return mediaFixture("plain.flv", TINY + B_FRAMES + "-c:a aac");
}

// AVI stores no presentation times, so its times are good only to a frame, 40 ms at 25 per second.
std::string avi()
{
    return mediaFixture("h264.avi", TINY + B_FRAMES + "-c:a mp3");
}

// The timestamps begin at 10 s. ffprobe's list is compared by spacing and would not show a wrong
// start, but the comparison with the pipeline's times does.
std::string mkvStartingLate()
{
    return mediaFixture("late.mkv", TINY + B_FRAMES + "-c:a aac -output_ts_offset 10");
}

std::string mp4StartingLate()
{
    return mediaFixture("late.mp4", TINY + B_FRAMES + "-c:a aac -output_ts_offset 10");
}

// The offset applies to the input after it, the picture, so the sound begins 1.5 s earlier. The
// start of the file is then not the start of the video.
std::string tsAudioFirst()
{
    return mediaFixture("audio-first.ts", "-f lavfi -i sine=sample_rate=48000 -itsoffset 1.5 -f lavfi -i "
                                          "testsrc2=size=160x90:rate=25 -t 30 -map 1:v -map 0:a " +
                                              B_FRAMES + "-c:a aac -t 30");
}

// With the offset of 95420 s the wrap falls roughly 24 seconds into the film, between key frames
// that must still come out in rising order.
std::string tsAcrossTheTimestampWrap()
{
    // 33-bit timestamps wrap 95443.7 s in: this file crosses it.
    return mediaFixture("wrapping.ts", "-i " + shellQuote(PelloroTest::bluRayStyleTs()) +
                                           " -map 0 -c copy -output_ts_offset 95420");
}

// With open groups, frames after a recovery point may refer to the group before it. Matroska flags
// such points as key frames, so its index cannot be taken at its word and a scan is expected.
std::string openGopMkv()
{
    return mediaFixture("open-gop.mkv", TINY + "-c:v libx264 -preset veryfast -bf 3 "
                                               "-x264-params keyint=50:min-keyint=50:scenecut=0:open-gop=1 "
                                               "-pix_fmt yuv420p -c:a aac");
}

std::string openGopTs()
{
    // As broadcasts carry it: the parameter sets repeated at every recovery point.
    return mediaFixture("open-gop.ts", TINY + "-c:v libx264 -preset veryfast -bf 3 "
                                              "-x264-params keyint=50:min-keyint=50:scenecut=0:open-gop=1 "
                                              "-pix_fmt yuv420p -c:a aac");
}

// The ticks come from the time bases: 78125 ns is 1/12800 s, 65104 ns is 1/15360 s rounded down,
// and 11112 ns is 1/90000 s rounded up. Matroska and FLV count in milliseconds.
const FileCase FILES[] = {
    {"MkvWithCues", mkvWithCues, KeyFrameIndex::CONTAINER_INDEX, MS, true},
    {"MkvWithoutCues", mkvWithoutCues, KeyFrameIndex::SCAN, MS, true},
    {"Mp4IndexAtEnd", mp4IndexAtEnd, KeyFrameIndex::CONTAINER_INDEX, 78125, true},
    {"Mp4FastStart", mp4FastStart, KeyFrameIndex::CONTAINER_INDEX, 78125, true},
    {"Mov30fpsEightSecondGroups", mov30fps, KeyFrameIndex::CONTAINER_INDEX, 65104, true},
    {"Mp4BFramesEditList", mp4BFrames, KeyFrameIndex::CONTAINER_INDEX, 78125, true},
    {"FragmentedMp4", fragmentedMp4, KeyFrameIndex::CONTAINER_INDEX, 78125, true},
    {"M2tsBFrames", m2tsBFrames, KeyFrameIndex::SCAN, 11112, true},
    {"BluRayStyleM2ts", PelloroTest::bluRayStyleM2ts, KeyFrameIndex::SCAN, 11112, true},
    {"InterlacedTs", PelloroTest::interlacedH264Ts, KeyFrameIndex::SCAN, 11112, true},
    {"TsAudioFirst", tsAudioFirst, KeyFrameIndex::SCAN, 11112, true},
    {"TsAcrossTheTimestampWrap", tsAcrossTheTimestampWrap, KeyFrameIndex::SCAN, 11112, true},
    {"FlvWithKeyframesMetadata", flvWithIndex, KeyFrameIndex::CONTAINER_INDEX, MS, true},
    {"FlvWithoutMetadata", flvWithoutIndex, KeyFrameIndex::SCAN, MS, true},
    {"Avi", avi, KeyFrameIndex::CONTAINER_INDEX, 40 * MS, true},
    {"MkvStartingLate", mkvStartingLate, KeyFrameIndex::CONTAINER_INDEX, MS, true},
    {"Mp4StartingLate", mp4StartingLate, KeyFrameIndex::CONTAINER_INDEX, 78125, true},
    {"OpenGopMkv", openGopMkv, KeyFrameIndex::SCAN, MS, false},
    {"OpenGopTs", openGopTs, KeyFrameIndex::SCAN, 11112, true},
};

class KeyFrameIndexOfFile : public ::testing::TestWithParam<FileCase>
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
    }
};

} // namespace

TEST_P(KeyFrameIndexOfFile, ListsTheKeyFramesOfFfprobeAndThePipeline)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const FileCase& c = GetParam();
    // Files are made when their test runs, not when the table is built, so listing the tests needs
    // no ffmpeg.
    const std::string path = c.make();
    const KeyFrameIndex index = readIndex(path);
    EXPECT_EQ(c.method, index.method) << index.problem;
    // The checks below use the first time, so an empty index has to end the test here.
    ASSERT_FALSE(index.times.empty()) << index.problem;
    const std::vector<long long> times = asLongLong(index.times);

    const std::vector<long long> listed = ffprobeKeyFrames(path);
    if (c.ffprobeListsKeyUnits)
        EXPECT_TRUE(spacedAlike(times, listed, c.tick + PRINTED));
    else
    {
        // Every key unit is one of ffprobe's key frames, the first among them.
        ASSERT_FALSE(listed.empty());
        // There must be strictly fewer, or the file would hold no recovery points and the case
        // would prove nothing.
        EXPECT_LT(times.size(), listed.size());
        for (long long time : times)
            EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](long long key) {
                // Both times are taken from the first of their own list, which removes a constant
                // shift between ffprobe's clock and the index.
                return std::llabs((time - times[0]) - (key - listed[0])) <= c.tick + PRINTED;
            })) << time;
    }

    const PelloroTest::KeyUnitProbe delivered = PelloroTest::probeKeyUnits(path);
    EXPECT_EQ("", delivered.error);
    // No shift is allowed for here: the index must hold the very running times at which the
    // pipeline delivers its key units.
    EXPECT_TRUE(sameTimes(times, delivered.keyTimes, c.tick));
}

INSTANTIATE_TEST_SUITE_P(Files, KeyFrameIndexOfFile, ::testing::ValuesIn(FILES),
                         ::testing::PrintToStringParamName());

namespace {

// A file that cannot be opened reads as empty.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each damage makes a new file of `source` in `dir`.
std::string cutInHalf(const std::string& source, const std::string& out)
{
    // Only the copy is cut. The source is a fixture that other tests use too.
    const std::string bytes = contents(source);
    write(out, bytes.substr(0, bytes.size() / 2));
    return out;
}

// Overwrites the bytes after the last occurrence of `marker` with a pattern.
std::string garbleAfter(const std::string& source, const std::string& out, const std::string& marker, size_t length)
{
    std::string bytes = contents(source);
    // The last occurrence is wanted, because a container may name a part near its start before the
    // part itself comes, as Matroska's seek head does.
    const size_t at = bytes.rfind(marker);
    // Stopping here keeps an undamaged copy from passing as a damaged one.
    if (at == std::string::npos)
        throw std::runtime_error("no " + marker + " in " + source);
    // The marker itself stays, so a reader still finds the part and then meets nonsense in it.
    // Near the end of the file fewer bytes are changed, and the length stays the same.
    for (size_t i = at + marker.size(); i < at + marker.size() + length && i < bytes.size(); ++i)
        bytes[i] = char(0x5A ^ (i * 7));
    write(out, bytes);
    return out;
}

// Renames a box or chunk, so that readers pass over it.
std::string rename(const std::string& source, const std::string& out, const std::string& from, const std::string& to)
{
    std::string bytes = contents(source);
    const size_t at = bytes.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("no " + from + " in " + source);
    // Writes over as many bytes as the new name has, so the file keeps its length and no offset
    // moves. Both names should be equally long, as "stss" and "free" are, or a longer one would
    // spill into the bytes behind.
    bytes.replace(at, to.size(), to);
    write(out, bytes);
    return out;
}

enum class Outcome
{
    WHAT_THE_PIPELINE_DELIVERS, // exactly the key units the pipeline delivers
    PART_OF_IT,                 // some of them, none that it does not deliver
    NONE                        // no index, and a reason
};

// The function gets a folder for the damaged copy; cases that use a whole foreign file ignore it.
struct DamageCase
{
    const char* name;
    std::string (*make)(const std::string& dir);
    Outcome outcome;
};

void PrintTo(const DamageCase& c, std::ostream* out)
{
    *out << c.name;
}

// What is left depends on where the index sits. Half of the fast-start file still has its movie
// box and gives part of the key frames, while half of the file with the box at its end has lost it
// and gives none. Where only the index is garbled, the frames are whole, so a scan has to find
// every key unit.
const DamageCase DAMAGE[] = {
    {"MkvCutInHalf", [](const std::string& d) { return cutInHalf(mkvWithCues(), d + "/cut.mkv"); },
     Outcome::PART_OF_IT},
    {"MkvWithGarbledCues",
     [](const std::string& d) { return garbleAfter(mkvWithCues(), d + "/garbled.mkv", "\x1C\x53\xBB\x6B", 64); },
     Outcome::WHAT_THE_PIPELINE_DELIVERS},
    {"Mp4FastStartCutInHalf", [](const std::string& d) { return cutInHalf(mp4FastStart(), d + "/cut.mp4"); },
     Outcome::PART_OF_IT},
    {"Mp4WithoutItsMovieBox", [](const std::string& d) { return cutInHalf(mp4IndexAtEnd(), d + "/cut.mp4"); },
     Outcome::NONE},
    // No sync-sample table says every sample is one: the frames themselves tell otherwise.
    {"Mp4WhoseSyncTableIsGone", [](const std::string& d) { return rename(mp4BFrames(), d + "/nostss.mp4", "stss", "free"); },
     Outcome::WHAT_THE_PIPELINE_DELIVERS},
    {"TsCutInHalf", [](const std::string& d) { return cutInHalf(m2tsBFrames(), d + "/cut.m2ts"); },
     Outcome::PART_OF_IT},
    {"FlvCutInHalf", [](const std::string& d) { return cutInHalf(flvWithIndex(), d + "/cut.flv"); },
     Outcome::PART_OF_IT},
    {"FlvWithGarbledMetadata",
     [](const std::string& d) { return garbleAfter(flvWithIndex(), d + "/garbled.flv", "filepositions", 40); },
     Outcome::WHAT_THE_PIPELINE_DELIVERS},
    {"AviWithGarbledIndex",
     [](const std::string& d) { return garbleAfter(avi(), d + "/garbled.avi", "idx1", 4000); },
     Outcome::WHAT_THE_PIPELINE_DELIVERS},
    {"AviCutInHalf", [](const std::string& d) { return cutInHalf(avi(), d + "/cut.avi"); }, Outcome::PART_OF_IT},
    {"AudioOnly", [](const std::string&) { return PelloroTest::aacMka(); }, Outcome::NONE},
    {"WindowsMedia",
     [](const std::string&) {
         // A sound video file, but of a kind for which no index is expected.
         return mediaFixture("video.wmv", "-f lavfi -i testsrc2=size=160x90:rate=25 -t 5 -c:v wmv2");
     },
     Outcome::NONE},
    {"NoiseBytes",
     [](const std::string& d) {
         // One mebibyte computed from the position and not drawn at random, so a failure can be
         // repeated.
         std::string bytes(1 << 20, '\0');
         for (size_t i = 0; i < bytes.size(); ++i)
             bytes[i] = char((i * 2654435761u) >> 13);
         write(d + "/noise.mkv", bytes);
         return d + "/noise.mkv";
     },
     Outcome::NONE},
    {"EmptyFile",
     [](const std::string& d) {
         // No bytes at all, so even reading the first header fails.
         write(d + "/empty.mp4", "");
         return d + "/empty.mp4";
     },
     Outcome::NONE},
};

class KeyFrameIndexOfDamagedFile : public ::testing::TestWithParam<DamageCase>
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
    }
};

} // namespace

TEST_P(KeyFrameIndexOfDamagedFile, GivesWhatIsLeftOrNone)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    PelloroTest::TempDir dir;
    // The folder goes away with the test, and the damaged copies with it.
    const std::string path = GetParam().make(dir.path());
    const KeyFrameIndex index = readIndex(path);
    if (GetParam().outcome == Outcome::NONE)
    {
        EXPECT_EQ(KeyFrameIndex::NONE, index.method);
        EXPECT_TRUE(index.times.empty());
        // Having no index has to be explained, so that the caller can tell why.
        EXPECT_NE("", index.problem);
        return;
    }
    ASSERT_FALSE(index.times.empty()) << index.problem;
    const PelloroTest::KeyUnitProbe delivered = PelloroTest::probeKeyUnits(path);
    const std::vector<long long> times = asLongLong(index.times);
    if (GetParam().outcome == Outcome::WHAT_THE_PIPELINE_DELIVERS)
    {
        // The index must be complete despite the damage, with the same number of key units as the
        // pipeline delivers and each within a millisecond.
        EXPECT_TRUE(sameTimes(times, delivered.keyTimes, MS));
        return;
    }
    // A cut-off file: the index stops where the file does, and names no frame that is not there.
    EXPECT_GE(times.size() + 1, delivered.keyTimes.size());
    // The count above lets the index be one short, as the frame at the cut may be incomplete: with
    // 8 delivered, 7 are enough. This loop covers the other direction, that no listed time lacks a
    // delivered key unit.
    for (long long time : times)
        EXPECT_TRUE(std::any_of(delivered.keyTimes.begin(), delivered.keyTimes.end(),
                                [time](long long key) { return std::llabs(key - time) <= MS; }))
            << time << " ns is no key unit the pipeline delivers";
}

INSTANTIATE_TEST_SUITE_P(Files, KeyFrameIndexOfDamagedFile, ::testing::ValuesIn(DAMAGE),
                         ::testing::PrintToStringParamName());
