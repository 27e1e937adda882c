// What outside tools make of a Matroska file's blocks: the key flag of every SimpleBlock of its
// audio and video track as mkvinfo lists them, and whether mpv calls the file broken for its key
// flags.
#pragma once

#include <string>
#include <vector>

namespace PelloroTest {

struct MatroskaBlockFlags
{
    std::string audioTrack, videoTrack; // track numbers, empty when absent
    std::vector<bool> audio, video;     // key flag of each SimpleBlock in file order
};

// From `mkvinfo -v`; the last audio and the last video track entry count.
MatroskaBlockFlags matroskaBlockFlags(const std::string& path);

// mpv, reading the whole file as fast as it can, says "This is a broken file!".
bool mpvCallsItBroken(const std::string& path);

} // namespace PelloroTest
