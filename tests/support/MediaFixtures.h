// Media files made at test time with ffmpeg, once per test program, in a folder removed at exit.
// Thread-safe; a fixture is made on first request and reused.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace PelloroTest {

// Returns the path of `name` (its extension chooses the container) made by
// `ffmpeg -y <ffmpegArgs> <path>`. Throws std::runtime_error when ffmpeg fails.
std::string mediaFixture(const std::string& name, const std::string& ffmpegArgs);

// A few standard fixtures.
// 10 s 640x360 H.264 (key frame every 30 frames, 30 fps) + AAC stereo 48 kHz in MP4.
std::string h264AacMp4();
// 5 s 48 kHz stereo AAC in Matroska.
std::string aacMka();
// 2 s 176x144 MPEG-4 Part 2 video at 25 fps with two B frames in MP4 (its presentation times are
// the reference), and the same stream copied into an AVI as DivX 5 ("DX50") in decode order,
// with the layer header in its key frames as DivX files carry it.
std::string mpeg4Mp4Twin();
std::string divx5Avi();
// 2 s of DivX 3 ("DIV3", MS-MPEG-4 v3) video in an AVI.
std::string divx3Avi();
// Transport streams to seek in, 40 s each, 320 pixels wide, a key frame every 2 s: film as a
// Blu-ray carries it (H.264 at 24000/1001 with three B-frames and AC-3 in 192-byte packets), the
// same streams in 188-byte packets, and interlaced H.264 (25 frames a second, top field first,
// B-frames) with AAC.
std::string bluRayStyleM2ts();
std::string bluRayStyleTs();
std::string interlacedH264Ts();

// Two hours of 160x90 H.264 at 25 frames a second with a key frame every 10 s, and AAC, in
// Matroska with cues: a minute encoded once, then looped with -c copy.
std::string twoHourMkv();

// A fixture by name, for the tables of parameterised tests; printed as its name, so that
// ::testing::PrintToStringParamName() names the cases after it.
struct NamedFixture
{
    const char* name;
    std::string (*make)();
};
void PrintTo(const NamedFixture& fixture, std::ostream* out);

// The three transport streams above.
const std::vector<NamedFixture>& transportStreamsToSeek();

// Files whose picture groups are longer than a segment, 80 s each (a resume at 60 % lies more
// than 30 s before the end): Matroska with 10-s groups (x264's default of 250 frames at 25 a
// second), QuickTime at 30 frames a second with 8.3-s groups, MP4 with 6-s groups and its index at
// the end, a Blu-ray style M2TS (24000/1001, three B-frames, AC-3) with 8.3-s groups, interlaced
// H.264 in a TS as x264 writes it by default, FLV with 8-s groups, Matroska with 10-s groups and
// no cues (mkvmerge), and two hours of 10-s groups. Sound: a tone, AAC but in the M2TS.
const std::vector<NamedFixture>& longPictureGroupFiles();

// How a MOV's display matrix turns its pictures for display, as phones store them.
struct TurnedForm
{
    // GStreamer's name of it ("image-orientation"); "upright" for a file that says nothing.
    const char* name;
    // What the analysis must record: clockwise degrees after an optional horizontal mirror.
    int rotation;
    bool mirrored;
    // ffmpeg's "rotate" metadata that writes the matrix (counter-clockwise degrees, as ffprobe
    // reports them); 0 for none.
    int ffmpegRotate;
    // Else the matrix terms written into the video track's header (x' = a x + c y,
    // y' = b x + d y); all 0 for none.
    int a, b, c, d;
    // The ffmpeg input option and filter that give the picture a viewer must see from a decoded
    // frame: Debian's ffmpeg 5.1 turns rotations itself but reads mirrors as rotations, so those
    // are decoded as stored and turned by the filter the matrix names.
    const char* referenceInput;
    const char* referenceFilter;
};

// Upright, the three rotations ffmpeg writes, and the three mirrors GStreamer's demuxer reads.
const std::vector<TurnedForm>& turnedForms();
const TurnedForm& turnedForm(const std::string& name);

// `seconds` of testsrc (a picture no turn maps onto itself) at `size` and 25 frames a second,
// H.264 with a key frame every second (tagged BT.709 from 720 lines up) and AAC, in a MOV turned
// by `form`; made once per name.
std::string turnedMov(const TurnedForm& form, const std::string& size, int seconds);

// The PSNR (dB, average over the planes) of two pictures ffmpeg reads, the second scaled to the
// size of the first; -1 when ffmpeg cannot compare them.
double framePsnr(const std::string& picture, const std::string& reference);
// The frame a viewer must see at `seconds` of a turned file, as a PNG of width × height at
// `output`. False when ffmpeg fails.
bool turnedReferenceFrame(const TurnedForm& form, const std::string& file, double seconds, int width, int height,
                          const std::string& output);

} // namespace PelloroTest
