/*
 * Makes test media by running ffmpeg (and mkvmerge once) and keeps each finished file's path under
 * its name. The fixture functions go through mediaFixture(), which holds the lock, the temporary
 * folder and the map; several build on another fixture's file and request that one first. The
 * tables hold function pointers or plain terms, so reading them makes no file. Turned MOVs start
 * from an upright one and get their matrix from ffmpeg or, for mirrors, from bytes written into
 * the file afterwards. The last two functions produce and compare the pictures such files should
 * show.
 */
#include "support/MediaFixtures.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace PelloroTest {

namespace {

std::mutex fixtureMutex; // guards the folder and the map of made fixtures
std::unique_ptr<TempDir> fixtureDir;
std::map<std::string, std::string> madeFixtures;

} // namespace

// The name alone is the key: a second request with the same name and other arguments gets the
// first file, so names must differ wherever arguments do. The lock is held while ffmpeg runs,
// which makes a second caller wait for the finished file. It is not recursive, so a fixture needed
// as input must be requested before this call is entered, as happens when it is part of the
// argument string.
std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs)
{
    std::lock_guard<std::mutex> lock(fixtureMutex);
    auto it = madeFixtures.find(name);
    if (it != madeFixtures.end())
        return it->second;
    if (!fixtureDir)
        fixtureDir = std::make_unique<TempDir>();
    std::string path = fixtureDir->file(name);
    CommandResult r = runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " " +
                                 shellQuote(path));
    // Thrown before the name is recorded, so the next request tries again, and -y lets it
    // overwrite a partial file.
    if (r.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make fixture " + name);
    madeFixtures[name] = path;
    return path;
}

std::string h264AacMp4()
{
    return mediaFixture("h264-aac.mp4",
                        "-f lavfi -i testsrc2=size=640x360:rate=30:duration=10 "
                        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "
                        "-ac 2 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k");
}

std::string bluRayStyleM2ts()
{
    return mediaFixture("blu-ray-style.m2ts",
                        "-f lavfi -i testsrc2=size=320x180:rate=24000/1001 -f lavfi -i sine=sample_rate=48000 -t 40 "
                        "-c:v libx264 -bf 3 -g 48 -sc_threshold 0 -pix_fmt yuv420p -c:a ac3 -b:a 128k "
                        "-mpegts_m2ts_mode 1");
}

std::string bluRayStyleTs()
{
    return mediaFixture("blu-ray-style.ts",
                        "-i " + shellQuote(bluRayStyleM2ts()) + " -map 0 -c copy -mpegts_m2ts_mode 0");
}

std::string interlacedH264Ts()
{
    // Merging puts two successive 288-line pictures into the fields of one frame: 50 pictures a
    // second become 25 frames of 576 lines, and -g 50 then means a key frame every 2 s.
    return mediaFixture("interlaced-h264.ts",
                        "-f lavfi -i testsrc2=size=320x288:rate=50 -f lavfi -i sine=sample_rate=48000 -t 40 "
                        "-vf tinterlace=mode=merge,setfield=tff -c:v libx264 -bf 3 -g 50 -sc_threshold 0 "
                        "-flags +ilme+ildct -x264-params tff=1 -field_order tt -pix_fmt yuv420p -c:a aac -b:a 64k");
}

namespace {

// This and the helpers below end in a space, because the callers join the pieces without adding
// one.
const char* const LONG_GOP_SOUND = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

std::string testPictures(const char* rate, const char* size = "320x180")
{
    return std::string("-f lavfi -i testsrc2=size=") + size + ":rate=" + rate + " ";
}

// A key frame every `frames` frames and no other (no scene cut makes one).
std::string x264Groups(int frames)
{
    // The length in seconds depends on the rate: 250 frames last 10 s at 25 a second, but 8.3 s at
    // 30.
    return "-c:v libx264 -preset veryfast -pix_fmt yuv420p -x264-params keyint=" + std::to_string(frames) +
           ":min-keyint=" + std::to_string(frames) + ":scenecut=0 ";
}

std::string matroskaTenSecondGroups()
{
    return mediaFixture("long-gop10.mkv", testPictures("25") + LONG_GOP_SOUND + "-t 80 " + x264Groups(250) +
                                              "-bf 2 -c:a aac -b:a 64k -ac 2");
}

std::string quickTimeEightSecondGroups()
{
    return mediaFixture("long-gop8.mov", testPictures("30") + LONG_GOP_SOUND + "-t 80 " + x264Groups(250) +
                                             "-c:a aac -b:a 96k -ac 2 -f mov");
}

std::string mp4LongGroupsIndexAtTheEnd()
{
    // ffmpeg's MP4 muxer writes the index after the media data unless told otherwise, so leaving
    // out -movflags +faststart is what puts it at the end.
    return mediaFixture("long-gop6-index-at-end.mp4", testPictures("25") + LONG_GOP_SOUND + "-t 80 " +
                                                          x264Groups(150) + "-bf 2 -c:a aac -b:a 64k -ac 2");
}

std::string m2tsLongGroupsWithBFrames()
{
    return mediaFixture("long-gop-blu-ray.m2ts", testPictures("24000/1001") + LONG_GOP_SOUND + "-t 80 " +
                                                     x264Groups(200) +
                                                     "-bf 3 -c:a ac3 -b:a 192k -ac 2 -f mpegts -mpegts_m2ts_mode 1");
}

std::string interlacedTsAsX264WritesIt()
{
    // No keyint here, on purpose unlike the others: x264's default of 250 frames gives 10-s groups
    // at 25 frames a second.
    return mediaFixture("long-gop-interlaced.ts", testPictures("25", "352x288") + LONG_GOP_SOUND +
                                                      "-t 80 -vf setfield=tff -c:v libx264 -preset veryfast -flags "
                                                      "+ildct+ilme -x264-params interlaced=1:tff=1 -pix_fmt yuv420p "
                                                      "-c:a aac -b:a 64k -ac 2 -f mpegts");
}

std::string flvLongGroups()
{
    return mediaFixture("long-gop8.flv", testPictures("25") + LONG_GOP_SOUND + "-t 80 " + x264Groups(200) +
                                             "-bf 2 -c:a aac -b:a 64k -ac 2 -f flv");
}

std::string matroskaWithoutCues()
{
    // Must come before the lock below: mediaFixture() takes the same mutex and would deadlock.
    const std::string made = mediaFixture("long-gop10-with-cues.mkv", testPictures("25") + LONG_GOP_SOUND + "-t 80 " +
                                                                          x264Groups(250) +
                                                                          "-bf 2 -c:a aac -b:a 64k -ac 2");
    // Placed beside the source file, so it is removed with the same folder.
    const std::string bare = made.substr(0, made.rfind('/')) + "/long-gop10-without-cues.mkv";
    std::lock_guard<std::mutex> lock(fixtureMutex);
    if (madeFixtures.count("long-gop10-without-cues.mkv"))
        return bare;
    const CommandResult merged = runCommand("mkvmerge -q --no-cues -o " + shellQuote(bare) + " " + shellQuote(made) +
                                            " 2>&1");
    // Any nonzero code counts as failure, including the 1 that mkvmerge returns for mere warnings.
    if (merged.exitCode != 0)
        throw std::runtime_error("mkvmerge could not write " + bare + ": " + merged.output);
    madeFixtures["long-gop10-without-cues.mkv"] = bare;
    return bare;
}

std::string twoHoursOfTenSecondGroups()
{
    const std::string ten = mediaFixture("long-gop-ten-seconds.mkv", "-f lavfi -i testsrc=size=160x90:rate=5 " +
                                                                         std::string(LONG_GOP_SOUND) + "-t 10 " +
                                                                         x264Groups(50) + "-crf 35 -c:a aac -b:a 32k -ac 1");
    // -stream_loop counts the repeats after the first pass: 720 passes of 10 s make 7200 s.
    return mediaFixture("long-gop-two-hours.mkv", "-stream_loop 719 -i " + shellQuote(ten) + " -c copy");
}

} // namespace

const std::vector<NamedFixture>& longPictureGroupFiles()
{
    // Only pointers to the makers are stored, so listing the test cases runs no ffmpeg; a file is
    // made when its make() is called.
    static const std::vector<NamedFixture> fixtures = {
        {"MatroskaWithTenSecondGroups", matroskaTenSecondGroups},
        {"QuickTimeAtThirtyFramesWithEightSecondGroups", quickTimeEightSecondGroups},
        {"Mp4WithItsIndexAtTheEnd", mp4LongGroupsIndexAtTheEnd},
        {"M2tsWithBFrames", m2tsLongGroupsWithBFrames},
        {"InterlacedTs", interlacedTsAsX264WritesIt},
        {"Flv", flvLongGroups},
        {"MatroskaWithoutCues", matroskaWithoutCues},
        {"TwoHours", twoHoursOfTenSecondGroups},
    };
    return fixtures;
}

std::string twoHourMkv()
{
    const std::string minute =
        mediaFixture("long-gop-minute.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                            "sine=sample_rate=48000 -t 60 -c:v libx264 -preset ultrafast "
                                            "-x264-params keyint=250:min-keyint=250:scenecut=0 -pix_fmt yuv420p "
                                            "-c:a aac -b:a 32k");
    // 119 repeats and the first pass make 120 minutes. The 10-s groups divide the minute evenly,
    // so the key frame spacing carries on across each join.
    return mediaFixture("two-hours.mkv", "-stream_loop 119 -i " + shellQuote(minute) + " -c copy");
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// NamedFixture.
void PrintTo(const NamedFixture& fixture, std::ostream* out)
{
    *out << fixture.name;
}

const std::vector<NamedFixture>& transportStreamsToSeek()
{
    static const std::vector<NamedFixture> fixtures = {
        {"BluRayM2ts", bluRayStyleM2ts}, {"BluRayTs", bluRayStyleTs}, {"InterlacedTs", interlacedH264Ts}};
    return fixtures;
}

std::string aacMka()
{
    return mediaFixture("aac.mka", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 "
                                   "-ac 2 -c:a aac -b:a 128k");
}

std::string mpeg4Mp4Twin()
{
    return mediaFixture("mpeg4-twin.mp4", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12");
}

std::string divx5Avi()
{
    // In the MP4 the layer header lies outside the frames; dump_extra copies it into the key
    // frames, as -c copy alone would not.
    return mediaFixture("mpeg4-dx50.avi", "-i " + shellQuote(mpeg4Mp4Twin()) + " -c copy -bsf:v dump_extra -vtag DX50");
}

std::string divx3Avi()
{
    return mediaFixture("msmpeg4-div3.avi", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v msmpeg4 -vtag DIV3");
}

const std::vector<TurnedForm>& turnedForms()
{
    // For pure rotations the clockwise angle and ffmpeg's counter-clockwise one add up to 360: 270
    // goes with 90. Mirrors leave ffmpegRotate at 0 and use the terms instead: b = c = 1 gives x'
    // = y, y' = x, which is what transpose=0 does to the decoded frame.
    static const std::vector<TurnedForm> forms = {
        {"upright", 0, false, 0, 0, 0, 0, 0, "", ""},
        {"rotate-270", 270, false, 90, 0, 0, 0, 0, "", ""},
        {"rotate-180", 180, false, 180, 0, 0, 0, 0, "", ""},
        {"rotate-90", 90, false, 270, 0, 0, 0, 0, "", ""},
        {"flip-rotate-0", 0, true, 0, -1, 0, 0, 1, "-noautorotate", "hflip"},
        {"flip-rotate-180", 180, true, 0, 1, 0, 0, -1, "-noautorotate", "vflip"},
        {"flip-rotate-270", 270, true, 0, 0, 1, 1, 0, "-noautorotate", "transpose=0"},
    };
    return forms;
}

const TurnedForm& turnedForm(const std::string& name)
{
    for (const TurnedForm& form : turnedForms())
        if (name == form.name)
            return form;
    throw std::invalid_argument("no turned form " + name);
}

namespace {

// Writes the matrix into the first track header of a MOV, the video's when it was mapped first.
void writeDisplayMatrix(const std::string& path, const TurnedForm& form)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // The type follows the box's 4-byte size, so the box starts at tag - 4; the check keeps that
    // subtraction from wrapping.
    const size_t tag = data.find("tkhd");
    if (tag == std::string::npos || tag < 4)
        throw std::runtime_error("no track header in " + path);
    // Box size and type, version and flags, then times 4 or 8 bytes wide, the track id, reserved
    // words, layer, group, volume, reserved, then the nine terms of the matrix.
    const bool wide = data[tag + 4] == 1;
    // With 4-byte times the matrix starts at 8 + 4 + 20 + 8 + 8 = 48. Version 1 widens two times
    // and the duration by 4 bytes each, which gives 60.
    const size_t matrix = tag - 4 + (wide ? 60 : 48);
    // The terms are 16.16 fixed point, so 1 is 65536 and -1 is stored as ff ff 00 00. The last one
    // is 2.30, where 0x40000000 is 1.
    const std::int32_t terms[9] = {form.a * 65536, form.b * 65536, 0, form.c * 65536, form.d * 65536, 0,
                                   0,              0,              0x40000000};
    // MOV numbers are big-endian, so the high byte goes first. The bytes are replaced in place:
    // the file keeps its length, and the offsets in its index stay valid.
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k)
            data[matrix + 4 * i + k] = char((std::uint32_t(terms[i]) >> (24 - 8 * k)) & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::mutex turnedMutex; // guards the matrices written, so that each file is written once
std::map<std::string, bool> matricesWritten;

} // namespace

std::string turnedMov(const TurnedForm& form, const std::string& size, int seconds)
{
    const std::string length = std::to_string(seconds);
    // High definition is tagged BT.709, as phones tag it (untagged, some players read it so and
    // others not); smaller pictures are left untagged, as older files are.
    const int height = std::stoi(size.substr(size.find('x') + 1));
    const std::string colours = height >= 720 ? "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p "
                                                "-colorspace bt709 -color_primaries bt709 -color_trc bt709 "
                                                "-color_range tv "
                                              : "-pix_fmt yuv420p ";
    // The video is mapped first so that its track header comes first in the file, which is the one
    // writeDisplayMatrix() changes.
    const std::string base = mediaFixture("upright-" + size + "-" + length + ".mov",
                                          "-f lavfi -i testsrc=size=" + size + ":rate=25:duration=" + length +
                                              " -f lavfi -i sine=duration=" + length +
                                              " -map 0:v -map 1:a -c:v libx264 -preset ultrafast " + colours +
                                              "-g 25 -c:a aac");
    if (std::string(form.name) == "upright")
        return base;
    const std::string name = std::string(form.name) + "-" + size + "-" + length + ".mov";
    // A rotation needs only a stream copy with metadata, from which ffmpeg writes the matrix.
    if (form.ffmpegRotate != 0)
        return mediaFixture(name, "-i " + shellQuote(base) + " -c copy -metadata:s:v:0 rotate=" +
                                      std::to_string(form.ffmpegRotate));
    // A mirror is patched into a copy under its own name, because the upright file is shared by
    // all forms of this size and length.
    const std::string path = mediaFixture(name, "-i " + shellQuote(base) + " -c copy");
    std::lock_guard<std::mutex> lock(turnedMutex);
    // A new path starts as false here, and it turns true only after the write, so a write that
    // throws is tried again on the next call.
    if (!matricesWritten[path])
    {
        writeDisplayMatrix(path, form);
        matricesWritten[path] = true;
    }
    return path;
}

double framePsnr(const std::string& picture, const std::string& reference)
{
    // scale2ref scales its first input, the reference, to the size of its second, the picture,
    // since psnr needs equal sizes. The result is in ffmpeg's log, hence 2>&1.
    const CommandResult compared = runCommand("ffmpeg -nostdin -hide_banner -i " + shellQuote(picture) + " -i " +
                                              shellQuote(reference) +
                                              " -lavfi '[1:v][0:v]scale2ref[r][p];[p][r]psnr' -f null - 2>&1");
    std::smatch match;
    static const std::regex average("average:([0-9.]+|inf)");
    if (!std::regex_search(compared.output, match, average))
        return -1;
    // Identical pictures have an infinite PSNR; 100 stands for it so that callers can compare
    // plain numbers.
    return match[1].str() == "inf" ? 100 : std::stod(match[1].str());
}

bool turnedReferenceFrame(const TurnedForm& form, const std::string& file, double seconds, int width, int height,
                          const std::string& output)
{
    // The turn comes before the scaling, so width and height are those of the turned picture:
    // "transpose=0,scale=180:320", or just "scale=320:180" without a filter.
    std::string filter = form.referenceFilter;
    if (!filter.empty())
        filter += ",";
    filter += "scale=" + std::to_string(width) + ":" + std::to_string(height);
    // -noautorotate is an input option and must precede -i. -ss after -i decodes from the start
    // and drops frames up to the time, so the frame does not depend on where key frames lie.
    return runCommand("ffmpeg -nostdin -v error -y " + std::string(form.referenceInput) + " -i " + shellQuote(file) +
                      " -ss " + std::to_string(seconds) + " -frames:v 1 -vf " + filter + " " + shellQuote(output))
               .exitCode == 0;
}

} // namespace PelloroTest
