// What the key-frame tests check an index against: the key frames ffprobe lists and the key
// units a pipeline delivers, compared within a slack.
#pragma once

#include "Server/Transcoding/KeyFrameInput.h"
#include "Server/Transcoding/KeyFrameReader.h"
#include "support/Command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace KeyFrameChecks {

using Vantrell::Halvern::Model::KeyFrameIndex;
using Vantrell::Halvern::Model::KeyFrameInput;
using Vantrell::Halvern::Model::KeyFrameReader;

const long long MS = 1000000;
// ffprobe prints times to the microsecond.
const long long PRINTED = 1000;

inline KeyFrameIndex readIndex(const std::string& path)
{
    KeyFrameInput input(path);
    return KeyFrameReader::read(input);
}

// The presentation times (ns) of the packets ffprobe flags as key frames in the first video
// stream, in file order; the decode time where a container has no presentation times (AVI).
inline std::vector<long long> ffprobeKeyFrames(const std::string& path)
{
    std::istringstream lines(PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "packet=pts_time,dts_time,flags -of csv=p=0 " +
                                                     PelloroTest::shellQuote(path))
                                 .output);
    std::vector<long long> times;
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string pts, dts, flags;
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, flags, ',');
        if (flags.empty() || flags[0] != 'K')
            continue;
        const std::string& time = pts == "N/A" ? dts : pts;
        times.push_back(std::llround(std::stod(time) * 1e9));
    }
    return times;
}

// Whether the two lists hold the same times, the second moved by a constant, within `slack`.
inline ::testing::AssertionResult spacedAlike(const std::vector<long long>& index, const std::vector<long long>& reference,
                                       long long slack)
{
    if (index.size() != reference.size())
        return ::testing::AssertionFailure() << index.size() << " key frames in the index, " << reference.size()
                                             << " in the reference";
    for (size_t i = 1; i < index.size(); ++i)
    {
        const long long ours = index[i] - index[0], theirs = reference[i] - reference[0];
        if (std::llabs(ours - theirs) > slack)
            return ::testing::AssertionFailure() << "key frame " << i << " is " << ours << " ns after the first in "
                                                 << "the index, " << theirs << " ns in the reference";
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameTimes(const std::vector<long long>& index, const std::vector<long long>& reference,
                                     long long slack)
{
    if (index.size() != reference.size())
        return ::testing::AssertionFailure() << index.size() << " key frames in the index, " << reference.size()
                                             << " delivered";
    for (size_t i = 0; i < index.size(); ++i)
        if (std::llabs(index[i] - reference[i]) > slack)
            return ::testing::AssertionFailure() << "key frame " << i << " at " << index[i] << " ns in the index, "
                                                 << reference[i] << " ns delivered";
    return ::testing::AssertionSuccess();
}

inline std::vector<long long> asLongLong(const std::vector<Poco::Int64>& times)
{
    return std::vector<long long>(times.begin(), times.end());
}

} // namespace KeyFrameChecks
