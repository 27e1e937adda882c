// Subtitle files through whole live sessions: a UTF-8 SubRip file, a windows-1251 one and a
// real ASS script (styles, overrides, comment lines) beside an MP4, served as a WebVTT playlist
// by the pelloro-live-session tool. curl fetches every segment and ffprobe reads the cue times;
// each cue must be there with its text and its times to the millisecond. Without the WebVTT
// playlist the subtitles are burned into the video, checked on a frame ffmpeg decodes.
#include "HlsClientChecks.h"

#include "support/Command.h"
#include "support/EncodedText.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; a helper function would only skip itself. The do/while makes it a single statement.
#define REQUIRE_TOOL(tool)                                                                                   \
    do                                                                                                       \
    {                                                                                                        \
        if (!PelloroTest::haveTool(tool))                                                                    \
            GTEST_SKIP() << tool << " is not installed";                                                     \
    } while (0)

// Used both for what a session served and for what a test expects. Times are whole milliseconds,
// so the two can be compared exactly instead of within a tolerance.
struct Cue
{
    long startMs;
    long endMs;
    std::string text; // lines joined by "\n", without markup
};

std::string movie()
{
    // The 12 seconds outlast the last cue in the tables below, which ends at 10.999 s. At 25
    // frames a second, -g 25 puts keyframes at most one second apart, which matters where the
    // video is passed through and can only be cut at keyframes.
    return PelloroTest::mediaFixture("subtitles-h264-aac.mp4",
                                     "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=440 -t 12 "
                                     "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k");
}

std::string fetch(const std::string& url)
{
    // With -f an HTTP error prints no body, so a failed request comes back as an empty string and
    // the caller finds nothing to match in it.
    return runCommand("curl -sf --max-time 60 " + shellQuote(url)).output;
}

// The WebVTT cue text as a viewer reads it: tags dropped, the few entities we write decoded,
// the direction marks gone.
std::string plain(std::string text)
{
    // Tags go before entities are decoded. The other way round, an escaped "&lt;b&gt;" in the text
    // would turn into "<b>" and be dropped as markup.
    text = std::regex_replace(text, std::regex("<[^>]*>"), "");
    // "&amp;" has to stay last: "&amp;lt;" then ends as the literal "&lt;". Decoded first, it
    // would become "&lt;" and then "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lrm;", ""}, {"&rlm;", ""}, {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& entity : entities)
    {
        std::string::size_type at;
        // The search restarts at the beginning after each replacement; it ends because every
        // replacement is shorter than its entity.
        while ((at = text.find(entity.first)) != std::string::npos)
            text.replace(at, std::strlen(entity.first), entity.second);
    }
    return text;
}

// Cue texts of a WebVTT file in file order.
std::vector<std::string> cueTexts(const std::string& vtt)
{
    std::vector<std::string> texts;
    std::istringstream in(vtt);
    std::string line;
    while (std::getline(in, line))
    {
        // Skips the header, cue identifiers and anything else before a timing line; the arrow
        // marks where a cue's text begins on the next line.
        if (line.find("-->") == std::string::npos)
            continue;
        std::string text;
        // A blank line or the end of the file closes the cue. A cue without text still adds an
        // empty string, which keeps the positions in step with the timing lines.
        while (std::getline(in, line) && !line.empty())
            text += (text.empty() ? "" : "\n") + plain(line);
        texts.push_back(text);
    }
    return texts;
}

// Every cue of the session's subtitle playlist: ffprobe's times, the segment's text; a cue
// repeated in the next segment is counted once.
std::vector<Cue> servedCues(const LiveSession& session, const PelloroTest::TempDir& dir, std::string& report)
{
    // Kept in a named string because the match below holds iterators into it.
    const std::string master = fetch(session.masterURL());
    std::smatch match;
    // [^\n]* keeps the match within one playlist line, so the URI taken belongs to the subtitle
    // entry and not to a later one.
    if (!std::regex_search(master, match, std::regex("TYPE=SUBTITLES[^\\n]*URI=\"([^\"]+)\"")))
    {
        // The empty result fails the caller's check on the number of cues, which prints this
        // report.
        report = "no subtitle playlist in the master playlist:\n" + master;
        return {};
    }
    const std::string base = session.url("/live-transcoding/playlist/" + session.sessionId + "/");
    // Playlist entries may be full URLs, paths from the server root, or names relative to the
    // session's playlist directory; each becomes a URL curl can fetch.
    auto resolve = [&](const std::string& uri) {
        if (uri.compare(0, 4, "http") == 0)
            return uri;
        if (!uri.empty() && uri[0] == '/')
            return session.url(uri);
        return base + uri;
    };
    const std::string playlist = fetch(resolve(match[1]));
    std::vector<Cue> cues;
    std::istringstream lines(playlist);
    std::string line;
    int index = 0;
    while (std::getline(lines, line))
    {
        // Lines starting with '#' are playlist tags or comments; what remains is one segment URI
        // per line.
        if (line.empty() || line[0] == '#')
            continue;
        // The segment goes to disk because it is read twice, by cueTexts for the wording and by
        // ffprobe for the times. The index gives each one its own name.
        const std::string path = dir.file("segment" + std::to_string(index++) + ".vtt");
        runCommand("curl -sf --max-time 60 -o " + shellQuote(path) + " " + shellQuote(resolve(line)));
        std::ifstream in(path, std::ios::binary);
        const std::string vtt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        report += "--- " + line + "\n" + vtt;
        const std::vector<std::string> texts = cueTexts(vtt);
        // Prints one "start,duration" line per cue, in seconds, for example "0.500000,1.750000".
        std::istringstream probe(
            runCommand("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " + shellQuote(path))
                .output);
        std::string times;
        // Pairs ffprobe's packets with the texts by position, so both must be in file order.
        size_t n = 0;
        while (std::getline(probe, times))
        {
            if (times.empty())
                continue;
            const double start = std::stod(times.substr(0, times.find(',')));
            const double duration = std::stod(times.substr(times.find(',') + 1));
            // For start 0.5 and duration 1.75 this gives 500 and 2250. Rounding is needed because
            // a sum such as 4.5 + 1.14 may land just under 5.64, and truncation would lose a
            // millisecond. A packet with no matching text gets an empty one, which shows up as a
            // mismatch instead of a read past the end.
            Cue cue{std::lround(start * 1000), std::lround((start + duration) * 1000), n < texts.size() ? texts[n] : ""};
            ++n;
            bool repeated = false;
            // The end time is not compared: a copy with the same start and text counts as a
            // repeat, and the end of the first copy is the one kept.
            for (const Cue& seen : cues)
                repeated = repeated || (seen.startMs == cue.startMs && seen.text == cue.text);
            if (!repeated)
                cues.push_back(cue);
        }
    }
    return cues;
}

// One row of the table the first test runs through: the file to write, how to write it, what to
// add to the command line and what must come out.
struct SubtitleFile
{
    const char* name;
    const char* file;
    std::string content;       // UTF-8
    const char* encoding;      // Python's codec for the file; "" keeps UTF-8
    // Extra arguments for the session tool, placed before the media path.
    std::vector<std::string> options;
    // In the order the cues are served, since the test compares them by index.
    std::vector<Cue> expected;
};

// Covers bold and italic tags, a two-line text, a bare ampersand and times that do not fall on
// whole frames.
const std::string SRT =
    "1\n00:00:00,500 --> 00:00:02,250\nHello <b>world</b>\n\n"
    "2\n00:00:03,000 --> 00:00:04,125\nSecond line\nwith a break\n\n"
    "3\n00:00:04,500 --> 00:00:05,640\nAcross the segment end\n\n"
    "4\n00:00:09,010 --> 00:00:10,999\nLast & <i>final</i>\n\n";

// Held as UTF-8 here and converted only when the file is written, so the expected texts can be
// compared with the served UTF-8 directly.
const std::string RUSSIAN =
    "1\n00:00:01,000 --> 00:00:03,000\nМы должны уйти отсюда до рассвета.\n\n"
    "2\n00:00:04,200 --> 00:00:06,700\nЯ не знаю, что он хотел сказать.\n\n"
    "3\n00:00:08,000 --> 00:00:09,500\nЗавтра будет поздно, поверь мне.\n\n";

// ASS times are in hundredths of a second, so 0:00:00.75 is 750 ms. Text is the last field, so the
// comma in the first line belongs to it, and \N is a line break. Of the five events, three become
// cues.
const std::string ASS =
    "[Script Info]\n; made by hand\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1\n"
    "Style: Sign,Arial,16,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,0,8,10,10,10,1\n\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.75,0:00:02.20,Default,,0,0,0,,{\\i1}Italic{\\i0} and plain, with a comma\n"
    "Comment: 0,0:00:02.50,0:00:03.50,Default,,0,0,0,,Never shown\n"
    "Dialogue: 0,0:00:03.10,0:00:04.90,Sign,,0,0,0,,{\\pos(320,40)\\fs30}A sign\\Nover two lines\n"
    "Dialogue: 0,0:00:06.00,0:00:07.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}\n"
    "Dialogue: 0,0:00:07.25,0:00:08.50,Default,,0,0,0,,{\\b1}Bold code one{\\b0}\n";

std::vector<SubtitleFile> files()
{
    // Expected texts are as plain() leaves them, without tags or override codes. In the Russian
    // row, the codec name and the tool's option name the same encoding and must change together.
    return {
        {"UTF-8 SubRip", "movie.en.srt", SRT, "", {},
         {{500, 2250, "Hello world"},
          {3000, 4125, "Second line\nwith a break"},
          {4500, 5640, "Across the segment end"},
          {9010, 10999, "Last & final"}}},
        {"windows-1251 SubRip", "movie.ru.srt", RUSSIAN, "cp1251", {"--subtitle-encoding=WINDOWS-1251"},
         {{1000, 3000, "Мы должны уйти отсюда до рассвета."},
          {4200, 6700, "Я не знаю, что он хотел сказать."},
          {8000, 9500, "Завтра будет поздно, поверь мне."}}},
        // The comment line is never shown; the drawing leaves a gap, not a cue.
        {"ASS script", "movie.en.ass", ASS, "", {},
         {{750, 2200, "Italic and plain, with a comma"},
          {3100, 4900, "A sign\nover two lines"},
          {7250, 8500, "Bold code one"}}},
    };
}

} // namespace

TEST(LiveSubtitles, SubtitleFilesBecomeAWebVTTPlaylistWithEveryCue)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("curl");
    const std::string video = movie();
    for (const SubtitleFile& file : files())
    {
        SCOPED_TRACE(file.name);
        // Declared before the session, so the session is destroyed first and its files outlive it.
        PelloroTest::TempDir dir;
        const std::string media = dir.file("movie.mp4");
        ASSERT_EQ(runCommand("cp " + shellQuote(video) + " " + shellQuote(media)).exitCode, 0);
        const std::string subtitles = dir.file(file.file);
        // An empty encoding name means the bytes are written as they are. The temporary stream
        // closes at the end of its statement, so the file is complete before the session starts.
        if (*file.encoding)
            PelloroTest::writeEncoded(subtitles, file.content, file.encoding);
        else
            std::ofstream(subtitles, std::ios::binary) << file.content;

        // --webvtt is what asks for the separate playlist; the burn-in test leaves it out.
        std::vector<std::string> arguments = {"--video=passthrough", "--alternative-audio=passthrough", "--webvtt",
                                              "--subtitle=" + subtitles};
        arguments.insert(arguments.end(), file.options.begin(), file.options.end());
        arguments.push_back(media);
        LiveSession session(arguments);
        ASSERT_TRUE(session.ok()) << session.line;

        std::string report;
        const std::vector<Cue> cues = servedCues(session, dir, report);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(cues.size(), file.expected.size()) << report;
        for (size_t i = 0; i < cues.size(); ++i)
        {
            SCOPED_TRACE(file.expected[i].text);
            EXPECT_EQ(cues[i].startMs, file.expected[i].startMs);
            EXPECT_EQ(cues[i].endMs, file.expected[i].endMs);
            EXPECT_EQ(cues[i].text, file.expected[i].text);
        }
    }
}

TEST(LiveSubtitles, BurnedInSubtitlesShowInTheFirstSegment)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("curl");
    PelloroTest::TempDir dir;
    const std::string media = dir.file("movie.mp4");
    ASSERT_EQ(runCommand("cp " + shellQuote(movie()) + " " + shellQuote(media)).exitCode, 0);
    const std::string subtitles = dir.file("burned.ass");
    // The script's resolution equals the video's 160x90, so sizes are in video pixels. Alignment 5
    // centres the text, BorderStyle 3 gives it a box, and the event runs from 0.5 s to 5 s, which
    // includes the frame taken at 2 s.
    std::ofstream(subtitles, std::ios::binary)
        << "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 90\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
           "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
           "MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,Arial,24,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,3,2,0,5,5,5,5,1\n"
           "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:00.50,0:00:05.00,Default,,0,0,0,,BURNED IN\n";

    // The frame at 2 s of the first segment, as ffmpeg decodes it, with and without the file.
    auto frameAt2s = [&](const std::vector<std::string>& extra, const std::string& name) {
        // Burning in changes the pixels, so the video has to be encoded here and cannot be passed
        // through as in the test above.
        std::vector<std::string> arguments = {"--video=variable-low"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(media);
        LiveSession session(arguments);
        // The checks in this lambda are EXPECT because ASSERT returns without a value, which does
        // not compile in a function returning a string.
        EXPECT_TRUE(session.ok()) << session.line;
        const std::string segment = dir.file(name + ".ts");
        const std::string image = dir.file(name + ".ppm");
        EXPECT_EQ(runCommand("curl -sf --max-time 60 -o " + shellQuote(segment) + " " +
                             shellQuote(session.segmentURL("mx0-pl0", 0, "ts")))
                      .exitCode,
                  0);
        // With -ss after the input, ffmpeg decodes from the segment's start and drops frames until
        // 2 s. PPM is uncompressed, so the comparison sees the decoded pixels unchanged.
        EXPECT_EQ(runCommand("ffmpeg -v error -y -i " + shellQuote(segment) + " -ss 2 -frames:v 1 -update 1 " + shellQuote(image))
                      .exitCode,
                  0);
        return image;
    };
    const std::string burned = frameAt2s({"--subtitle=" + subtitles}, "burned");
    const std::string plain = frameAt2s({}, "plain");
    // The psnr filter writes its result to the log on stderr, hence the 2>&1 and the default log
    // level.
    const std::string psnr = runCommand("ffmpeg -hide_banner -nostats -i " + shellQuote(burned) + " -i " +
                                        shellQuote(plain) + " -lavfi psnr -f null - 2>&1")
                                 .output;
    std::smatch match;
    // Identical frames are reported as "inf", which counts as 1000 and fails the limit. On 8-bit
    // samples 20 dB is a root mean square error of 25.5 levels, so the frames must differ by more
    // than that.
    ASSERT_TRUE(std::regex_search(psnr, match, std::regex("average:([0-9.]+|inf)"))) << psnr;
    // Two sessions without subtitles give the same frame; the subtitle's opaque box covers a
    // good part of this one.
    EXPECT_LT(match[1] == "inf" ? 1000.0 : std::stod(match[1]), 20.0) << psnr;
}
