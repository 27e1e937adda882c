// Reading what live sessions serve, for the suites that judge segments and players: a media
// playlist's lengths, what one transport-stream segment holds (its tables, the NAL units of its
// first picture, the times of its pictures, what `ffmpeg -v error` says of it alone), a source
// file's frames as ffprobe lists them, hls.js started at a position, and mpv. Header-only.
#pragma once

#include "HlsClientChecks.h"
#include "Plugins/MpegTSMux/TsTestUtil.h"
#include "support/Command.h"
#include "support/MediaProbe.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace PelloroTest {

// The transport streams' clock starts one hour before stream time.
const double TS_CLOCK_BASE = 3600.0;

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A media playlist as a receiver reads it.
struct MediaPlaylist
{
    std::vector<double> lengths; // #EXTINF, in order
    long targetDuration = -1;
    bool ended = false;

    double startOf(size_t index) const
    {
        double start = 0;
        for (size_t i = 0; i < index && i < lengths.size(); ++i)
            start += lengths[i];
        return start;
    }
    double total() const { return startOf(lengths.size()); }
    // The index of the segment that holds the position, as players find it.
    size_t indexAt(double position) const
    {
        double start = 0;
        for (size_t i = 0; i < lengths.size(); ++i)
        {
            if (position < start + lengths[i])
                return i;
            start += lengths[i];
        }
        return lengths.empty() ? 0 : lengths.size() - 1;
    }
};

inline MediaPlaylist readMediaPlaylist(const std::string& url)
{
    MediaPlaylist playlist;
    for (const std::string& line : textLines(runCommand("curl -s --compressed -m 30 " + shellQuote(url)).output))
    {
        if (line.compare(0, 8, "#EXTINF:") == 0)
            playlist.lengths.push_back(std::atof(line.c_str() + 8));
        else if (line.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0)
            playlist.targetDuration = std::atol(line.c_str() + 22);
        else if (line == "#EXT-X-ENDLIST")
            playlist.ended = true;
    }
    return playlist;
}

// One picture of a segment, from its PES header, in 90 kHz ticks (decode time = presentation
// time when the header has none).
struct TsPicture
{
    uint64_t pts = 0;
    uint64_t dts = 0;
    double seconds() const { return pts / 90000.0 - TS_CLOCK_BASE; }
};

// What a transport-stream segment holds, read from its packets.
struct TsSegment
{
    std::string path;
    long size = -1;
    bool startsWithTables = false;   // a PAT, then the PMT it names
    std::vector<int> firstUnitTypes; // the NAL unit types of the first picture, up to its first slice
    std::vector<TsPicture> pictures; // in decode order
    std::vector<double> sounds;      // the first audio stream's presentation times, seconds, in order
    std::string decodeErrors;        // what `ffmpeg -v error` says of it alone
    int decodeExit = -1;

    bool startsWithKeyFrameAndParameterSets() const
    {
        const auto has = [this](int type) {
            return std::find(firstUnitTypes.begin(), firstUnitTypes.end(), type) != firstUnitTypes.end();
        };
        return has(7) && has(8) && !firstUnitTypes.empty() && firstUnitTypes.back() == 5;
    }
    // Presentation times in seconds of stream time, in presentation order.
    std::vector<double> presentationTimes() const
    {
        std::vector<double> times;
        for (const TsPicture& picture : pictures)
            times.push_back(picture.seconds());
        std::sort(times.begin(), times.end());
        return times;
    }
};

inline std::vector<int> unitTypesUpToFirstSlice(const MpegTsTest::Bytes& data)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < data.size(); ++i)
    {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const int type = data[i + 3] & 0x1F;
        types.push_back(type);
        if (type == 1 || type == 5)
            break;
        i += 2;
    }
    return types;
}

inline TsSegment readTsSegment(const std::string& path)
{
    TsSegment segment;
    segment.path = path;
    const std::string bytes = readWholeFile(path);
    segment.size = long(bytes.size());
    const std::vector<MpegTsTest::Packet> packets =
        MpegTsTest::parsePackets(MpegTsTest::Bytes(bytes.begin(), bytes.end()));
    if (packets.size() >= 2 && packets[0].pid == 0 && packets[0].unitStart)
    {
        const MpegTsTest::Bytes pat = MpegTsTest::collectSection(packets, 0);
        const int pmtPid = pat.size() >= 12 ? ((pat[10] & 0x1F) << 8) | pat[11] : -1;
        segment.startsWithTables = packets[1].pid == pmtPid && packets[1].unitStart;
        const MpegTsTest::Bytes pmt = MpegTsTest::collectSection(packets, 1);
        int videoPid = -1;
        int audioPid = -1;
        if (pmt.size() >= 12)
        {
            const size_t end = 3 + (((pmt[1] & 0x0F) << 8) | pmt[2]) - 4;
            for (size_t at = 12 + (((pmt[10] & 0x0F) << 8) | pmt[11]); at + 5 <= end && at + 5 <= pmt.size();)
            {
                const int pid = ((pmt[at + 1] & 0x1F) << 8) | pmt[at + 2];
                if (pmt[at] == 0x1B)
                    videoPid = pid;
                else if (audioPid < 0)
                    audioPid = pid;
                at += 5 + (((pmt[at + 3] & 0x0F) << 8) | pmt[at + 4]);
            }
        }
        if (audioPid >= 0)
        {
            for (const MpegTsTest::PesPacket& pes : MpegTsTest::collectPes(packets, uint16_t(audioPid)))
                segment.sounds.push_back(pes.header.pts / 90000.0 - TS_CLOCK_BASE);
        }
        for (const MpegTsTest::PesPacket& pes : MpegTsTest::collectPes(packets, uint16_t(videoPid)))
        {
            if (segment.pictures.empty())
                segment.firstUnitTypes = unitTypesUpToFirstSlice(pes.data);
            TsPicture picture;
            picture.pts = pes.header.pts;
            picture.dts = pes.header.hasDts ? pes.header.dts : pes.header.pts;
            segment.pictures.push_back(picture);
        }
    }
    const CommandResult decoded =
        runCommand("ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(path) + " -f null - 2>&1");
    segment.decodeExit = decoded.exitCode;
    segment.decodeErrors = decoded.output;
    return segment;
}

// The presentation times of a source's video frames and key frames in seconds, in order, and its
// longest distance between key frames.
struct SourceFrames
{
    std::vector<double> times, keys;
    double longestPictureGroup = 0;
    double start = 0; // where the file's streams start
};

inline SourceFrames sourceFrames(const std::string& file)
{
    SourceFrames frames;
    double lastKey = -1;
    for (const std::string& line :
         textLines(ffprobe("-select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " + shellQuote(file))))
    {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0)
            continue;
        const double time = std::atof(line.c_str());
        frames.times.push_back(time);
        if (line[comma + 1] == 'K')
        {
            frames.keys.push_back(time);
            if (lastKey >= 0)
                frames.longestPictureGroup = std::max(frames.longestPictureGroup, time - lastKey);
            lastKey = time;
        }
    }
    std::sort(frames.times.begin(), frames.times.end());
    std::sort(frames.keys.begin(), frames.keys.end());
    frames.start = std::atof(ffprobe("-show_entries format=start_time -of csv=p=0 " + shellQuote(file)).c_str());
    return frames;
}

// One hls.js report: what failed, where it started (the position read once a second was
// played, and where that unbroken stretch of playing began), how many frames it showed, and,
// when it waited in vain for the picture, where and with what in the video (empty otherwise).
struct HlsJsReport
{
    std::string line, fatal, errors, stalled;
    double started = -1;
    double began = -1;
    int frames = 0;
};

// The reports of the hls.js harness's output (its one JSON line); none when it printed none.
inline std::vector<HlsJsReport> hlsJsReports(const std::string& output)
{
    Json::Value result;
    Json::Reader reader;
    std::vector<HlsJsReport> reports;
    const size_t brace = output.find("{\"finished\"");
    if (brace == std::string::npos || !reader.parse(output.substr(brace), result) || !result.isObject())
        return reports;
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    for (const Json::Value& report : result["reports"])
    {
        HlsJsReport one;
        one.line = writer.write(report);
        one.fatal = report["fatal"].isNull() ? "null" : "\"" + report["fatal"].asString() + "\"";
        for (const Json::Value& error : report["errors"])
            one.errors += (one.errors.empty() ? "\"" : ", \"") + error.asString() + "\"";
        if (report.isMember("stalled"))
            one.stalled = writer.write(report["stalled"]);
        one.frames = report["frames"].asInt();
        one.started = report.isMember("started") ? report["started"].asDouble() : -1;
        one.began = report.isMember("began") ? report["began"].asDouble() : -1;
        reports.push_back(one);
    }
    return reports;
}

// hls.js in headless Chromium starting each URL at `start` (its startPosition, as a resumed item
// starts) and playing two seconds; empty when hls.js or Chromium is missing.
inline std::vector<HlsJsReport> hlsJsStartingAt(const std::vector<std::string>& urls, double start,
                                                std::string& output)
{
    const HlsJsCheck hlsjs = hlsJsCheck();
    if (!toolFound(hlsjs.missing.empty(), "hls.js and Chromium"))
        return {};
    std::string quoted;
    for (const std::string& url : urls)
        quoted += " " + shellQuote(url);
    const CommandResult run =
        runCommand("timeout 300 /usr/bin/python3 " + shellQuote(hlsTestScript("hlsjs_harness.py")) +
                   " --start=" + std::to_string(start) + " " + shellQuote(hlsjs.web) + " " +
                   shellQuote(hlsjs.library) + " " + hlsjs.chromium + " 250 -" + quoted);
    output = run.output;
    return hlsJsReports(run.output);
}

// hls.js errors of a player waiting for data on a busy machine, and loads it abandons itself.
inline std::string withoutWaiting(const std::string& errors)
{
    static const std::regex waiting(
        "\"(mediaError:buffer(StalledError|NudgeOnStall|SeekOverHole)|networkError:aborted)\"(, )?");
    return std::regex_replace(errors, waiting, "");
}

// mpv from `start` seconds to the end, untimed: its exit code, where it began to play (its time
// position when playback started, -1 when it never did) and the lines that are not information.
struct MpvRun
{
    int exitCode = -1;
    double playingAt = -1;
    std::vector<std::string> complaints;
};

inline MpvRun mpvFrom(const std::string& url, double start)
{
    const CommandResult played =
        runCommand("timeout 900 mpv --no-config --untimed --vo=null --ao=null --ao-null-untimed "
                   "--msg-level=all=warn,cplayer=info,term-msg=info '--term-playing-msg=playing-at=${=time-pos}' --start=" +
                   std::to_string(start) + " " + shellQuote(url) + " 2>&1");
    MpvRun run;
    run.exitCode = played.exitCode;
    bool ended = false;
    for (const std::string& line : textLines(played.output))
    {
        ended = ended || line == "Exiting... (End of file)";
        if (line.compare(0, 11, "playing-at=") == 0)
            run.playingAt = std::atof(line.c_str() + 11);
        else if (!mpvInfoLine(line))
            run.complaints.push_back(line);
    }
    if (!ended)
        run.complaints.push_back("(mpv did not reach the end)");
    return run;
}

} // namespace PelloroTest
