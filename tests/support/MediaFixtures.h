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

} // namespace PelloroTest
