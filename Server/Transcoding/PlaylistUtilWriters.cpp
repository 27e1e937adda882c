// The HLS playlist writers of PlaylistUtil: the master playlist adapted to the client, and the
// complete media playlists of the session's topologies, written fresh for every request.

#include "Server/Transcoding/PlaylistUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// The name writePlaylist reserves for the master playlist; a media playlist called this could not
// be reached through it.
const char* const MASTER_NAME = "master";
const char QUOTE = '"';

void writeLine(std::ostream& out, const std::string& line)
{
    out << line << '\n';
    out.flush();
}

std::string codecList(const LiveTopology::CodecSet& codecs)
{
    std::string text;
    for (const String& codec : codecs)
    {
        if (!text.empty())
            text += ',';
        text += codec.str();
    }
    return text;
}

// The shortest decimal text that reads back as the same number (5 -> "5", 2.5 -> "2.5").
std::string shortestDecimal(double value)
{
    char text[64];
    for (int precision = 1; precision <= 17; ++precision)
    {
        std::snprintf(text, sizeof(text), "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// Exactly three digits after the point, the rest cut. The small allowance keeps a length such as
// 10.1 - 10 (0.0999999…) from losing a thousandth to binary rounding.
std::string threeDecimals(double value)
{
    // For 10.1 - 10 the product is a hair under 100; the allowance lifts it over, so "0.100" is
    // listed and not "0.099". The value must not be negative, since the remainder would then carry
    // a sign of its own.
    const long long thousandths = (long long)std::floor(value * 1000.0 + 1e-6);
    char text[64];
    std::snprintf(text, sizeof(text), "%lld.%03lld", thousandths / 1000, thousandths % 1000);
    return text;
}

// The thousandths of a second a segment cut at key frames is listed with: the distance between
// its start and its end, each rounded to the millisecond, so that the listed lengths add up to
// where each segment starts (cut one by one, a long film's would fall behind by a second).
long long listedThousandths(const LiveTopology& topology, int index)
{
    const int count = topology.segmentCount();
    const double end = index + 1 < count ? topology.segmentStart(index + 1) : topology.duration;
    // Starts at 0, 3.3336 and 6.6672 round to 0, 3334 and 6667, so the first two segments are
    // listed with 3334 and 3333 thousandths, and their sum is again the third one's start.
    return std::llround(end * 1000.0) - std::llround(topology.segmentStart(index) * 1000.0);
}

std::string listedLength(const LiveTopology& topology, int index)
{
    if (!topology.isCutAtKeyFrames())
        return threeDecimals(topology.segmentLength(index));
    // A duration that ends before the last segment's start would give a negative length; it is
    // listed as 0.000.
    const long long thousandths = std::max(listedThousandths(topology, index), 0LL);
    char text[64];
    std::snprintf(text, sizeof(text), "%lld.%03lld", thousandths / 1000, thousandths % 1000);
    return text;
}

// The segment duration on the grid; where segments are cut at key frames, the longest length
// listed, rounded up, which no segment's length then exceeds (RFC 8216, 4.3.3.1).
std::string targetDuration(const LiveTopology& topology)
{
    if (!topology.isCutAtKeyFrames())
        return shortestDecimal(topology.segmentDuration);
    long long longest = 0;
    // Adding 999 before the division rounds up: 9500 thousandths become 10, 10000 stay 10 and
    // 10001 become 11. A topology without segments gives "0".
    for (int i = 0, count = topology.segmentCount(); i < count; ++i)
        longest = std::max(longest, (listedThousandths(topology, i) + 999) / 1000);
    return std::to_string(longest);
}

std::string groupType(Topology::Stream::Type type)
{
    switch (type)
    {
    case Topology::Stream::Video:
        return "VIDEO";
    case Topology::Stream::Audio:
        return "AUDIO";
    case Topology::Stream::Subtitle:
        return "SUBTITLES";
    }
    return std::string();
}

// The length of entry index of a playlist stepping through duration by segmentDuration; false
// once the entries are done.
bool entryLength(double segmentDuration, double duration, int index, double& length)
{
    // Multiplying the index avoids the drift that adding up lengths would bring. With a duration
    // of 12 and steps of 5 the entries last 5, 5 and 2, and index 3, starting at 15, ends the
    // list.
    const double start = index * segmentDuration;
    // Written as a negation so that a duration that is not a number ends the list too.
    if (!(duration > start))
        return false;
    length = start + segmentDuration > duration ? duration - start : segmentDuration;
    return true;
}

// A playlist that cannot be stepped through (a progressive stream has no segment length):
// nothing to list.
bool steppable(const LiveTopology& topology)
{
    // With steps of 0 each start would be 0, and an infinite duration lies beyond any start; in
    // both cases entryLength would not end the loop.
    return topology.segmentDuration > 0 && std::isfinite(topology.segmentDuration) && std::isfinite(topology.duration);
}

struct ClientFlags
{
    // Chooses DEFAULT over FORCED for subtitles and adds LANGUAGE to audio in the master playlist.
    bool modern = false;
    bool suppressIFrames = false;
};

// Reads the system version out of the user agent, then lets the client version overrule part of
// the result. From the agent alone, "CPU OS 9_3_5 like" gives modern without suppression, 7_1
// gives both flags, and 6_1 suppresses the I-frame streams without being modern. Without the
// marker both stay false.
ClientFlags classifyClient(const String& userAgent, double clientVersion)
{
    ClientFlags flags;
    const std::string agent = userAgent.str();
    const std::string marker = "CPU OS ";
    const size_t found = agent.find(marker);
    if (found != std::string::npos)
    {
        const std::string rest = agent.substr(found + marker.size());
        const std::string version = rest.substr(0, rest.find(' '));
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;)
        {
            const size_t underscore = version.find('_', start);
            parts.push_back(version.substr(start, underscore == std::string::npos ? std::string::npos : underscore - start));
            if (underscore == std::string::npos)
                break;
            start = underscore + 1;
        }
        // A version without "_" yields one part and leaves both flags as they are, even when it is
        // a number.
        if (parts.size() >= 2)
        {
            const int major = String(parts[0]).toInt(0);
            flags.modern = major >= 7;
            flags.suppressIFrames = major < 8;
        }
    }
    // Comes after the agent was read, so modern survives only from a client version of 200 up or
    // on an Apple TV. suppressIFrames is not affected.
    if (clientVersion < 200 && agent.find("Apple TV") == std::string::npos)
        flags.modern = false;
    return flags;
}

} // namespace

void PlaylistUtil::writePlaylist(const String& playlistName, std::ostream& out, const String& userAgent,
                                 double clientVersion) const
{
    if (playlistName == MASTER_NAME)
        writeMasterPlaylist(out, userAgent, clientVersion);
    else
        writeBranchPlaylist(playlistName, out);
}

// Goes over the topologies twice, which puts the groups of the whole session ahead of the stream
// lines that name them. The topologies, groups, playlists and descriptions are dereferenced
// directly, so none of them may be null.
void PlaylistUtil::writeMasterPlaylist(std::ostream& out, const String& userAgent, double clientVersion) const
{
    const ClientFlags client = classifyClient(userAgent, clientVersion);
    writeLine(out, "#EXTM3U");
    writeLine(out, "#EXT-X-VERSION:4");

    for (const AutoPtr<LiveTopology>& topology : _topologies)
    {
        for (const AutoPtr<LiveTopology::Group>& group : topology->groups)
        {
            // Counts within one group, so the names start again at "stream0" in the next; they
            // have to differ only inside their group.
            int k = 0;
            for (const PlaylistPtr& playlist : group->playlists)
            {
                std::string line = "#EXT-X-MEDIA:TYPE=" + groupType(group->type);
                line += ",GROUP-ID=" + std::string(1, QUOTE) + group->groupName().str() + QUOTE;
                line += ",NAME=" + std::string(1, QUOTE) + "stream" + std::to_string(k) + QUOTE + ",AUTOSELECT=YES";
                line += ",URI=" + std::string(1, QUOTE) + playlistPath(playlist->playlistName()).str() + QUOTE;
                if (group->type == Topology::Stream::Subtitle)
                {
                    line += ",CHARACTERISTICS=" + std::string(1, QUOTE) + "public.accessibility.transcribes-spoken-dialog" +
                            QUOTE;
                    line += client.modern ? ",DEFAULT=YES" : ",FORCED=YES";
                }
                if (group->type == Topology::Stream::Audio && client.modern)
                    line += ",LANGUAGE=" + std::string(1, QUOTE) + "ZXX" + QUOTE;
                writeLine(out, line);
                ++k;
            }
        }
    }

    for (const AutoPtr<LiveTopology>& topology : _topologies)
    {
        for (const AutoPtr<LiveTopology::MainPlaylistDescription>& description : topology->mainPlaylistDescriptions)
        {
            std::string line = "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(description->bitrate()) + ",";
            line += "CODECS=" + std::string(1, QUOTE) + codecList(description->codecs()) + QUOTE;
            int width = 0, height = 0;
            // Without a known size the attribute is left out, rather than written as 0x0.
            if (description->resolution(width, height))
                line += ",RESOLUTION=" + std::to_string(width) + "x" + std::to_string(height);
            line += ",PROGRAM-ID=0";
            if (description->videoGroup)
                line += ",VIDEO=" + std::string(1, QUOTE) + description->videoGroup->groupName().str() + QUOTE;
            if (description->audioGroup)
                line += ",AUDIO=" + std::string(1, QUOTE) + description->audioGroup->groupName().str() + QUOTE;
            if (description->subtitleGroup)
                line += ",SUBTITLES=" + std::string(1, QUOTE) + description->subtitleGroup->groupName().str() + QUOTE;
            writeLine(out, line);
            // HLS takes the line after a stream entry as its URI, so nothing may be written
            // between the two.
            writeLine(out, playlistPath(description->playlist->playlistName()).str());
        }
        // Skips the I-frame entries of this topology; the loop still goes on to the stream entries
        // of the next one.
        if (client.suppressIFrames)
            continue;
        for (const AutoPtr<LiveTopology::IFramePlaylistDescription>& description : topology->iFramePlaylistDescriptions)
        {
            std::string line = "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=" + std::to_string(description->bitrate()) + ",";
            line += "CODECS=" + std::string(1, QUOTE) + codecList(description->codecs()) + QUOTE;
            line += ",PROGRAM-ID=0,URI=" + std::string(1, QUOTE) +
                    playlistPath(description->playlist->playlistName()).str() + QUOTE;
            writeLine(out, line);
        }
    }
}

void PlaylistUtil::writeBranchPlaylist(const String& playlistName, std::ostream& out) const
{
    AutoPtr<LiveTopology> topology = findTopologyForPlaylist(playlistName);
    // A name that no topology holds leaves the output empty, without even the "#EXTM3U" line.
    if (!topology)
        return;
    PlaylistPtr playlist = topology->findPlaylist(playlistName);
    if (!playlist)
        return;
    if (topology->type == LiveTopology::IFrame)
        writeIFrameBranchPlaylist(topology, playlist, out);
    else
        writeRegularBranchPlaylist(topology, playlist, out);
}

void PlaylistUtil::writeRegularBranchPlaylist(const AutoPtr<LiveTopology>& topology, const PlaylistPtr& playlist,
                                              std::ostream& out) const
{
    writeLine(out, "#EXTM3U");
    writeLine(out, "#EXT-X-VERSION:3");
    writeLine(out, "#EXT-X-TARGETDURATION:" + targetDuration(*topology));
    writeLine(out, "#EXT-X-ALLOW-CACHE:NO");
    // One key line ahead of the first segment covers the segments that follow it. Giving the IV
    // explicitly keeps the client from deriving one from each segment's number.
    if (_encryptionState)
        writeLine(out, "#EXT-X-KEY:METHOD=AES-128,URI=" + std::string(1, QUOTE) + "key://" +
                           _encryptionState->keyPath().str() + QUOTE + ",IV=0x" +
                           _encryptionState->inititalizationVector().hex().str());
    const int count = topology->segmentCount();
    for (int i = 0; i < count; ++i)
    {
        // The loop index serves both as the position for the length and as the number in the path,
        // so a request for segment 7 means the entry listed eighth.
        writeLine(out, "#EXTINF:" + listedLength(*topology, i) + ",");
        writeLine(out, segmentPath(playlist, i).str());
    }
    // Marks the list as complete, so a client does not fetch it again in search of new segments.
    writeLine(out, "#EXT-X-ENDLIST");
}

void PlaylistUtil::writeIFrameBranchPlaylist(const AutoPtr<LiveTopology>& topology, const PlaylistPtr& playlist,
                                             std::ostream& out) const
{
    writeLine(out, "#EXTM3U");
    writeLine(out, "#EXT-X-VERSION:6");
    writeLine(out, "#EXT-X-I-FRAMES-ONLY");
    writeLine(out, "#EXT-X-ALLOW-CACHE:NO");
    // The initialization section has an ordinary segment path with a reserved number; 999999999
    // fits an int, so parseSegmentPath can read it back.
    writeLine(out, "#EXT-X-MAP:URI=" + std::string(1, QUOTE) + segmentPath(playlist, INIT_SEGMENT_NUMBER).str() + QUOTE);
    if (steppable(*topology))
    {
        double length = 0;
        for (int i = 0; entryLength(topology->segmentDuration, topology->duration, i, length); ++i)
        {
            // Whole seconds, cut: a last entry of 2.5 is listed as 2. The allowance keeps a length
            // that binary rounding left just under 5 from being listed as 4.
            const long long seconds = (long long)std::floor(length + 1e-9);
            // An entry under a second would be listed as 0 and is left out. The index still
            // advances, so the numbers of the others keep matching the grid.
            if (seconds <= 0)
                continue;
            writeLine(out, "#EXTINF:" + std::to_string(seconds) + ",");
            writeLine(out, segmentPath(playlist, i).str());
        }
    }
    writeLine(out, "#EXT-X-ENDLIST");
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
