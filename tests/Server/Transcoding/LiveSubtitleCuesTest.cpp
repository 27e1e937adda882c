// Every cue once, burned in and as WebVTT: subtitle files of each format and encoding beside an
// H.264/AAC Matroska film, through whole sessions of the pelloro-live-session tool, from the
// start and after a seek into the middle of a cue that spans three segments. Burned in, the
// frame at the middle of each cue must match the same renderer drawing that cue alone on a
// black frame, and frames outside every cue must hold no text. As WebVTT, every segment must
// hold each cue that overlaps it once, with the file's text, as curl fetches it and ffprobe
// reads it. hls.js in headless Chromium must list each cue once after playing through.
#include "HlsClientChecks.h"

#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleFinder.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "support/Command.h"
#include "support/EncodedText.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;

namespace {

const long FILM_MS = 20000;
const long FRAME_MS = 40;

// One cue: its times and its text as SubRip markup (only "<i>" and line breaks), which is
// also what a WebVTT reader must find once the cue's open tags are closed.
struct Cue
{
    long startMs;
    long endMs;
    std::string markup;
};

// Six cues around 3-s segments, on frame boundaries: inside the first, across the first
// boundary, a short one, one across three segments (8 s to 13 s), two lines, and one past the
// film's end.
std::vector<Cue> timeline(const std::vector<std::string>& texts)
{
    const long times[][2] = {{1000, 2000}, {2520, 4000}, {6520, 7520}, {8000, 13000}, {15520, 17000}, {19000, 23000}};
    std::vector<Cue> cues;
    for (size_t i = 0; i < texts.size() && i < 6; ++i)
        cues.push_back({times[i][0], times[i][1], texts[i]});
    return cues;
}

const std::vector<std::string> ENGLISH = {"Short cue",   "Hello <i>world</i>", "Second line", "Across three segments",
                                          "Two\nlines", "Past the end"};
const std::vector<std::string> RUSSIAN = {"Короткая реплика", "Привет, <i>мир</i>", "Вторая строка",
                                          "Через три сегмента", "Две\nстроки",         "После конца фильма"};

std::vector<Cue> only(size_t index)
{
    return {timeline(ENGLISH)[index]};
}

// Two cues back to back at the start of a segment (12 s), clear of the times the burned-in
// check looks at.
const std::vector<Cue> AT_A_SEGMENT_START = {{10600, 12000, "Ends where a segment starts"},
                                             {12000, 12600, "Starts right there"}};

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    for (const auto& pair : pairs)
    {
        for (std::string::size_type at = 0; (at = text.find(pair.first, at)) != std::string::npos;
             at += pair.second.size())
            text.replace(at, pair.first.size(), pair.second);
    }
    return text;
}

std::string clock(long ms, const char* fraction)
{
    char text[32];
    if (std::strcmp(fraction, ",") == 0)
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld.%02ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000 / 10);
    return text;
}

enum Format
{
    SUBRIP,
    ASS,
    SAMI,
    MICRODVD
};

// The cues written as a file of the format, in UTF-8.
std::string fileText(Format format, const std::vector<Cue>& cues)
{
    std::string text;
    switch (format)
    {
    case SUBRIP:
        for (size_t i = 0; i < cues.size(); ++i)
            text += std::to_string(i + 1) + "\n" + clock(cues[i].startMs, ",") + " --> " + clock(cues[i].endMs, ",") +
                    "\n" + cues[i].markup + "\n\n";
        return text;
    case ASS:
        text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
               "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
               "Alignment, MarginL, MarginR, MarginV, Encoding\n"
               "Style: Default,Arial,24,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,"
               "10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
               "Text\n";
        for (const Cue& cue : cues)
            text += "Dialogue: 0," + clock(cue.startMs, ".") + "," + clock(cue.endMs, ".") + ",Default,,0,0,0,," +
                    replaced(cue.markup, {{"<i>", "{\\i1}"}, {"</i>", "{\\i0}"}, {"\n", "\\N"}}) + "\n";
        return text;
    case SAMI:
        text = "<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\nP { font-family: Arial; }\n"
               ".ENCC { Name: English; lang: en-US; }\n-->\n</STYLE>\n</HEAD>\n<BODY>\n";
        // A cue lasts until the next SYNC: an empty one ends it.
        for (const Cue& cue : cues)
            text += "<SYNC Start=" + std::to_string(cue.startMs) + "><P Class=ENCC>" +
                    replaced(cue.markup, {{"<i>", "<I>"}, {"</i>", "</I>"}, {"\n", "<br>"}}) + "\n<SYNC Start=" +
                    std::to_string(cue.endMs) + "><P Class=ENCC>&nbsp;\n";
        return text + "</BODY>\n</SAMI>\n";
    case MICRODVD:
        // Frames of the film's 25 per second; italics run to the end of the cue.
        for (const Cue& cue : cues)
            text += "{" + std::to_string(cue.startMs / FRAME_MS) + "}{" + std::to_string(cue.endMs / FRAME_MS) + "}" +
                    replaced(cue.markup, {{"<i>", "{y:i}"}, {"</i>", ""}, {"\n", "|"}}) + "\n";
        return text;
    }
    return text;
}

struct SubtitleFile
{
    const char* name;
    const char* extension;
    Format format;
    const char* codec;      // Python's codec for the file; "" keeps UTF-8
    std::vector<Cue> cues;
};

std::vector<SubtitleFile> subtitleFiles()
{
    return {
        {"SubRipOneCue", "srt", SUBRIP, "", only(0)},
        {"SubRipManyCues", "srt", SUBRIP, "", timeline(ENGLISH)},
        {"SubRipCueOverThreeSegments", "srt", SUBRIP, "", only(3)},
        {"SubRipCuePastTheEnd", "srt", SUBRIP, "", only(5)},
        {"SubRipCuesMeetingAtASegmentStart", "srt", SUBRIP, "", AT_A_SEGMENT_START},
        {"SubRipUTF16", "srt", SUBRIP, "utf-16", timeline(RUSSIAN)},
        {"SubRipWindows1251", "srt", SUBRIP, "cp1251", timeline(RUSSIAN)},
        {"ASS", "ass", ASS, "", timeline(ENGLISH)},
        {"SAMI", "smi", SAMI, "", timeline(ENGLISH)},
        {"MicroDVD", "sub", MICRODVD, "", timeline(ENGLISH)},
    };
}

void PrintTo(const SubtitleFile& file, std::ostream* out)
{
    *out << file.name;
}

// The film (20 s of black H.264 at 25 frames a second and AAC, in Matroska) and the file
// beside it, in a folder of the test's own.
struct Media
{
    explicit Media(const SubtitleFile& file)
        : film(dir.file("film.mkv")), subtitles(dir.file(std::string("film.en.") + file.extension))
    {
        const std::string made = PelloroTest::mediaFixture(
            "subtitle-cues-film.mkv", "-f lavfi -i color=c=black:size=320x180:rate=25 -f lavfi "
                                      "-i sine=frequency=440 -t 20 -c:v libx264 -preset veryfast -g 25 "
                                      "-pix_fmt yuv420p -c:a aac -b:a 64k");
        EXPECT_EQ(runCommand("cp " + shellQuote(made) + " " + shellQuote(film)).exitCode, 0);
        const std::string text = fileText(file.format, file.cues);
        if (*file.codec)
            PelloroTest::writeEncoded(subtitles, text, file.codec);
        else
            std::ofstream(subtitles, std::ios::binary) << text;
    }

    PelloroTest::TempDir dir;
    std::string film, subtitles;
};

std::string fetch(const std::string& url)
{
    return runCommand("curl -sf --max-time 120 " + shellQuote(url)).output;
}

bool fetchTo(const std::string& url, const std::string& path)
{
    return runCommand("curl -sf --max-time 120 -o " + shellQuote(path) + " " + shellQuote(url)).exitCode == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The session's segment duration in milliseconds and the first segment asked for: 0, or for a
// seek the one in the middle of the cue over three segments (8 s to 13 s), as a receiver asks
// that starts or resumes playback there.
struct Seek
{
    long segmentMs = 0;
    int firstSegment = 0;
    long startMs() const { return firstSegment * segmentMs; }
};

Seek seekFor(const LiveSession& session, bool seeking)
{
    Seek seek;
    seek.segmentMs = std::lround(std::atof(session.field("segmentDuration").c_str()) * 1000);
    EXPECT_GT(seek.segmentMs, 0) << session.line;
    if (seeking && seek.segmentMs > 0)
    {
        seek.firstSegment = int(10500 / seek.segmentMs);
        EXPECT_GT(seek.startMs(), 8000) << "the seek must land inside the long cue";
        EXPECT_LT(seek.startMs(), 13000) << "the seek must land inside the long cue";
    }
    return seek;
}

int segmentCount(const Seek& seek)
{
    return int((FILM_MS + seek.segmentMs - 1) / seek.segmentMs);
}

// --- WebVTT

struct Block
{
    long startMs = 0;
    long endMs = 0;
    std::string payload; // lines joined by "\n"
};

long parseTime(const std::string& text)
{
    std::smatch match;
    if (!std::regex_match(text, match, std::regex("(?:(\\d+):)?(\\d+):(\\d+)\\.(\\d{3})")))
        return -1;
    const long hours = match[1].matched ? std::stol(match[1]) : 0;
    return ((hours * 60 + std::stol(match[2])) * 60 + std::stol(match[3])) * 1000 + std::stol(match[4]);
}

std::vector<Block> cueBlocks(const std::string& vtt)
{
    std::vector<Block> blocks;
    std::istringstream in(vtt);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
    {
        if (!std::regex_search(line, match, std::regex("^(\\S+) --> (\\S+)")))
            continue;
        Block block;
        block.startMs = parseTime(match[1]);
        block.endMs = parseTime(match[2]);
        while (std::getline(in, line) && !line.empty())
            block.payload += (block.payload.empty() ? "" : "\n") + line;
        blocks.push_back(block);
    }
    return blocks;
}

// A cue payload as a WebVTT reader takes it: character references decoded, direction marks
// dropped, and the tags still open at the end of the cue closed there.
std::string asRead(const std::string& payload)
{
    static const std::pair<const char*, const char*> references[] = {
        {"&lrm;", ""}, {"&rlm;", ""}, {"&nbsp;", "\xC2\xA0"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    std::string out;
    std::vector<std::string> open;
    for (size_t i = 0; i < payload.size();)
    {
        if (payload[i] == '<')
        {
            const size_t end = payload.find('>', i);
            const std::string tag = payload.substr(i + 1, end - i - 1);
            if (!tag.empty() && tag[0] == '/')
            {
                if (!open.empty() && open.back() == tag.substr(1))
                    open.pop_back();
            }
            else
                open.push_back(tag.substr(0, tag.find_first_of(". ")));
            out += payload.substr(i, end - i + 1);
            i = end == std::string::npos ? payload.size() : end + 1;
            continue;
        }
        bool decoded = false;
        for (const auto& reference : references)
        {
            if (payload.compare(i, std::strlen(reference.first), reference.first) == 0)
            {
                out += reference.second;
                i += std::strlen(reference.first);
                decoded = true;
                break;
            }
        }
        if (!decoded)
            out += payload[i++];
    }
    for (auto tag = open.rbegin(); tag != open.rend(); ++tag)
        out += "</" + *tag + ">";
    return out;
}

// Every segment from the first one after the seek: each cue that overlaps it once, with its
// times and its text, and nothing else (a cue that ends where the segment starts does not
// overlap it).
void checkWebVTT(const LiveSession& session, const SubtitleFile& file, const Seek& seek, const PelloroTest::TempDir& dir)
{
    const std::string master = fetch(session.masterURL());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("TYPE=SUBTITLES[^\\n]*URI=\"([^\"]+)\""))) << master;
    const std::string playlist = fetch(session.url(match[1]));
    std::vector<std::string> segments;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            segments.push_back(line);
    ASSERT_EQ(int(segments.size()), segmentCount(seek)) << playlist;

    // The video's request places the pipeline, as a player's does.
    ASSERT_TRUE(fetchTo(session.segmentURL("mx0-pl0", seek.firstSegment, "ts"), dir.file("video.ts")));
    for (int k = seek.firstSegment; k < int(segments.size()); ++k)
    {
        SCOPED_TRACE("segment " + std::to_string(k));
        const std::string path = dir.file("segment" + std::to_string(k) + ".vtt");
        ASSERT_TRUE(fetchTo(session.url(segments[k]), path));
        const std::string vtt = readFile(path);
        const long begin = k * seek.segmentMs;
        const long end = begin + seek.segmentMs;

        const std::vector<Block> blocks = cueBlocks(vtt);
        size_t expected = 0;
        for (const Cue& cue : file.cues)
        {
            const long start = std::max(cue.startMs, seek.startMs());
            if (!(start < end && cue.endMs > begin))
                continue;
            ++expected;
            int found = 0;
            for (const Block& block : blocks)
            {
                // A cue the seek went into starts where the video does, at the key frame the
                // seek found or at the seek position; a SAMI cue ends 1 ns before the SYNC that
                // ends it.
                const bool starts = start == cue.startMs ? std::abs(block.startMs - start) <= 1
                                                         : block.startMs >= cue.startMs && block.startMs <= start;
                if (starts && std::abs(block.endMs - cue.endMs) <= 1)
                {
                    ++found;
                    EXPECT_EQ(asRead(block.payload), cue.markup) << vtt;
                }
            }
            EXPECT_EQ(found, 1) << cue.markup << " in\n" << vtt;
        }
        EXPECT_EQ(blocks.size(), expected) << vtt;
        // ffprobe reads the same number of cues.
        const std::string probed =
            runCommand("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 " + shellQuote(path)).output;
        EXPECT_EQ(size_t(std::count(probed.begin(), probed.end(), '\n')), cueBlocks(vtt).size()) << vtt;
    }
}

// --- Burned in

struct Frame
{
    int width = 0;
    int height = 0;
    int parN = 1;
    int parD = 1;
    std::vector<unsigned char> luma; // width x height, no padding
};

double psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    const double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The frames of the fetched stream shown at each of `times` (ms of the film, on frame
// boundaries), as ffmpeg decodes them; empty ones, with a failure, where there is none.
std::vector<Frame> framesAt(const std::string& stream, const std::vector<long>& times, const PelloroTest::TempDir& dir)
{
    Frame like;
    const std::string probed = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                          "stream=width,height,sample_aspect_ratio -of csv=p=0 " +
                                          shellQuote(stream))
                                   .output;
    if (std::sscanf(probed.c_str(), "%d,%d,%d:%d", &like.width, &like.height, &like.parN, &like.parD) < 2)
    {
        ADD_FAILURE() << "ffprobe: " << probed;
        return std::vector<Frame>(times.size());
    }
    if (like.parN <= 0 || like.parD <= 0)
        like.parN = like.parD = 1;
    // One frame from each time on, in one pass; transport-stream times are the film's plus an hour.
    std::string select = "select=";
    for (long ms : times)
    {
        char term[64];
        std::snprintf(term, sizeof term, "%sbetween(t\\,%.3f\\,%.3f)", select.size() > 7 ? "+" : "",
                      3600.0 + (ms - 1) / 1000.0, 3600.0 + (ms + FRAME_MS - 1) / 1000.0);
        select += term;
    }
    const std::string raw = dir.file("frames.yuv");
    const PelloroTest::CommandResult decoded =
        runCommand("ffmpeg -v error -y -copyts -i " + shellQuote(stream) + " -vf " + shellQuote(select) +
                   " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + shellQuote(raw) + " 2>&1");
    const std::string bytes = readFile(raw);
    const size_t lumaSize = size_t(like.width) * like.height;
    const size_t frameSize = lumaSize + 2 * (size_t(like.width + 1) / 2) * (size_t(like.height + 1) / 2);
    EXPECT_EQ(bytes.size(), frameSize * times.size()) << "not one frame at each time: " << decoded.output;
    std::vector<Frame> frames(times.size(), like);
    for (size_t i = 0; i < times.size(); ++i)
    {
        if (bytes.size() >= (i + 1) * frameSize)
            frames[i].luma.assign(bytes.begin() + i * frameSize, bytes.begin() + i * frameSize + lumaSize);
    }
    return frames;
}

GstElement* child(GstElement* pipeline, const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    gst_object_unref(element); // the pipeline keeps it
    return element;
}

// The luma of a black frame of the same size with `cue` alone drawn on it at `ms`, by the
// elements the session burns subtitles in with: "subtitletransformer" with the default style
// into "assrenderer".
std::vector<unsigned char> drawnAlone(const SubtitleData& data, GstBuffer* cue, long ms, const Frame& like)
{
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch("appsrc name=cue format=time ! subtitletransformer ! r.subtitle_sink "
                         "appsrc name=video format=time ! assrenderer name=r ! appsink name=sink sync=false",
                         &error);
    if (!pipeline || error)
    {
        ADD_FAILURE() << (error ? error->message : "no pipeline");
        if (error)
            g_error_free(error);
        return {};
    }
    GstCaps* cueCaps = gst_caps_new_empty_simple(data.mimeType().c_str());
    if (data.header())
        gst_caps_set_simple(cueCaps, "codec_data", GST_TYPE_BUFFER, data.header(), nullptr);
    g_object_set(child(pipeline, "cue"), "caps", cueCaps, nullptr);
    gst_caps_unref(cueCaps);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, like.width, like.height);
    GST_VIDEO_INFO_FPS_N(&info) = 25;
    GST_VIDEO_INFO_FPS_D(&info) = 1;
    GST_VIDEO_INFO_PAR_N(&info) = like.parN;
    GST_VIDEO_INFO_PAR_D(&info) = like.parD;
    GstCaps* videoCaps = gst_video_info_to_caps(&info);
    g_object_set(child(pipeline, "video"), "caps", videoCaps, nullptr);
    gst_caps_unref(videoCaps);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    GstAppSrc* cueSource = GST_APP_SRC(child(pipeline, "cue"));
    gst_app_src_push_buffer(cueSource, gst_buffer_copy(cue));
    gst_app_src_end_of_stream(cueSource);
    GstBuffer* black = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame blank;
    gst_video_frame_map(&blank, &info, black, GST_MAP_WRITE);
    for (guint plane = 0; plane < 3; ++plane)
    {
        guint8* pixels = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&blank, plane));
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&blank, plane);
        std::memset(pixels, plane == 0 ? 16 : 128, size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&blank, plane)) * rows);
    }
    gst_video_frame_unmap(&blank);
    GST_BUFFER_PTS(black) = GstClockTime(ms) * GST_MSECOND;
    GST_BUFFER_DURATION(black) = FRAME_MS * GST_MSECOND;
    GstAppSrc* videoSource = GST_APP_SRC(child(pipeline, "video"));
    gst_app_src_push_buffer(videoSource, black);
    gst_app_src_end_of_stream(videoSource);

    std::vector<unsigned char> luma;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(child(pipeline, "sink")), 30 * GST_SECOND);
    EXPECT_TRUE(sample) << "the renderer drew nothing";
    if (sample)
    {
        GstVideoFrame drawn;
        if (gst_video_frame_map(&drawn, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        {
            const guint8* pixels = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&drawn, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&drawn, 0);
            for (int row = 0; row < like.height; ++row)
                luma.insert(luma.end(), pixels + size_t(row) * stride, pixels + size_t(row) * stride + like.width);
            gst_video_frame_unmap(&drawn);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return luma;
}

// The file's cues as the session loads them (the finder's reference, detected encoding), in
// nanoseconds.
AutoPtr<SubtitleData> loaded(const Media& media)
{
    using namespace Vantrell::Halvern::Subtitles;
    const SubtitleFinder::ReferenceList references =
        SubtitleFinder::instance().analyzeSubtitles(media.film, media.subtitles);
    EXPECT_FALSE(references.empty());
    if (references.empty())
        return AutoPtr<SubtitleData>();
    AutoPtr<SubtitleData> data = SubtitleLoader::load(*references.begin(), "");
    EXPECT_TRUE(data);
    if (data && data->timestampUnit() == SubtitleData::Frames)
        data->convertToTime(25, 1);
    return data;
}

GstBuffer* cueAt(const SubtitleData& data, long ms)
{
    const GstClockTime t = GstClockTime(ms) * GST_MSECOND;
    for (GstBuffer* cue : data.cues())
        if (GST_BUFFER_PTS(cue) <= t && t < GST_BUFFER_PTS(cue) + GST_BUFFER_DURATION(cue))
            return cue;
    return nullptr;
}

// Times on frame boundaries: the middles of the six cues, and four times outside every cue.
const long MIDDLES[] = {1520, 3240, 7000, 10520, 16240, 19520};
const long OUTSIDE[] = {520, 5000, 14200, 18000};

// From the first segment after the seek to the end: at the middle of each cue the frame the
// renderer drew alone, and no text outside every cue.
void checkBurnedIn(const LiveSession& session, const SubtitleFile& file, const Seek& seek, const Media& media)
{
    const std::string stream = media.dir.file("video.ts");
    std::ofstream out(stream, std::ios::binary);
    for (int k = seek.firstSegment; k < segmentCount(seek); ++k)
    {
        const std::string part = media.dir.file("segment" + std::to_string(k) + ".ts");
        ASSERT_TRUE(fetchTo(session.segmentURL("mx0-pl0", k, "ts"), part)) << "segment " << k;
        out << readFile(part);
    }
    out.close();

    const AutoPtr<SubtitleData> data = loaded(media);
    ASSERT_TRUE(data);
    // From the seek on, in order: each time with the cue of the file shown then, if any.
    std::vector<std::pair<long, const Cue*>> checks;
    const std::vector<Cue> all = timeline(ENGLISH);
    for (size_t i = 0; i < all.size(); ++i)
    {
        const Cue* inFile = nullptr;
        for (const Cue& cue : file.cues)
            inFile = cue.startMs == all[i].startMs && cue.endMs == all[i].endMs ? &cue : inFile;
        checks.emplace_back(MIDDLES[i], inFile);
    }
    for (long ms : OUTSIDE)
        checks.emplace_back(ms, nullptr);
    std::sort(checks.begin(), checks.end());
    std::vector<long> times;
    std::vector<const Cue*> shown;
    for (const auto& check : checks)
    {
        if (check.first < seek.startMs())
            continue;
        times.push_back(check.first);
        shown.push_back(check.second);
    }

    const std::vector<Frame> frames = framesAt(stream, times, media.dir);
    for (size_t i = 0; i < times.size(); ++i)
    {
        const Frame& frame = frames[i];
        if (frame.luma.empty())
            continue;
        SCOPED_TRACE("at " + std::to_string(times[i]) + " ms");
        if (!shown[i])
        {
            EXPECT_LE(*std::max_element(frame.luma.begin(), frame.luma.end()), 40) << "text outside every cue";
            continue;
        }
        GstBuffer* cue = cueAt(*data, times[i]);
        ASSERT_TRUE(cue) << "the loaded file has no cue here";
        const std::vector<unsigned char> alone = drawnAlone(*data, cue, times[i], frame);
        // After encoding the same drawing scores about 55 dB; a line drawn twice about 27.
        EXPECT_GT(psnr(frame.luma, alone), 40.0) << shown[i]->markup;
    }
}

enum Delivery
{
    BURNED_IN,
    WEBVTT
};

class LiveSubtitleCues : public ::testing::TestWithParam<std::tuple<SubtitleFile, Delivery>>
{
public:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        ASSERT_TRUE(subtitle_transformer_register());
        ASSERT_TRUE(ass_sub_renderer_register());
    }
};

} // namespace

TEST_P(LiveSubtitleCues, EachCueIsShownOnceFromTheStartAndAfterASeek)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    const SubtitleFile& file = std::get<0>(GetParam());
    const Delivery delivery = std::get<1>(GetParam());
    for (bool seeking : {false, true})
    {
        SCOPED_TRACE(seeking ? "after a seek into the long cue" : "from the start");
        Media media(file);
        std::vector<std::string> arguments = {"--video=variable-low", "--alternative-audio=passthrough",
                                              "--subtitle=" + media.subtitles};
        if (delivery == WEBVTT)
            arguments.push_back("--webvtt");
        arguments.push_back(media.film);
        LiveSession session(arguments);
        ASSERT_TRUE(session.ok()) << session.line;
        const Seek seek = seekFor(session, seeking);
        ASSERT_GT(seek.segmentMs, 0);
        if (delivery == WEBVTT)
            checkWebVTT(session, file, seek, media.dir);
        else
            checkBurnedIn(session, file, seek, media);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LiveSubtitleCues,
                         ::testing::Combine(::testing::ValuesIn(subtitleFiles()), ::testing::Values(BURNED_IN, WEBVTT)),
                         [](const ::testing::TestParamInfo<LiveSubtitleCues::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == WEBVTT ? "AsWebVTT" : "BurnedIn");
                         });

// What a browser shows: hls.js with the subtitle rendition selected plays each session through
// and its text track lists each cue once, with the file's text and italics as Chromium reads
// the cue (which closes the italics a cue leaves open at its end).
TEST(LiveSubtitleCuesInHlsJs, EachCueIsListedOnceAfterPlayingThrough)
{
    const PelloroTest::HlsJsCheck hlsjs = PelloroTest::hlsJsCheck();
    if (!PelloroTest::toolFound(hlsjs.missing.empty(), "hls.js and Chromium"))
        GTEST_SKIP() << hlsjs.missing;
    std::vector<SubtitleFile> files;
    for (const SubtitleFile& file : subtitleFiles())
        if (std::string(file.name) == "SubRipManyCues" || std::string(file.name) == "SubRipUTF16" ||
            std::string(file.name) == "ASS")
            files.push_back(file);
    std::vector<std::unique_ptr<Media>> media;
    std::vector<std::unique_ptr<LiveSession>> sessions;
    std::string urls;
    for (const SubtitleFile& file : files)
    {
        media.emplace_back(new Media(file));
        sessions.emplace_back(new LiveSession({"--video=variable-low", "--alternative-audio=passthrough", "--webvtt",
                                               "--subtitle=" + media.back()->subtitles, media.back()->film}));
        ASSERT_TRUE(sessions.back()->ok()) << sessions.back()->line;
        urls += " " + shellQuote(sessions.back()->masterURL());
    }
    const std::string script = PelloroTest::hlsTestScript("hlsjs_harness.py");
    const PelloroTest::CommandResult run =
        runCommand("timeout 300 /usr/bin/python3 " + shellQuote(script) + " --subtitles " + shellQuote(hlsjs.web) +
                   " " + shellQuote(hlsjs.library) + " " + hlsjs.chromium + " 240 ''" + urls);
    ASSERT_EQ(0, run.exitCode) << run.output;
    Json::Value result;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(run.output, result)) << run.output;
    const Json::Value& reports = result["reports"];
    ASSERT_EQ(reports.size(), files.size()) << run.output;
    for (Json::ArrayIndex r = 0; r < reports.size(); ++r)
    {
        const Json::Value& report = reports[r];
        SCOPED_TRACE(files[r].name);
        EXPECT_TRUE(report["fatal"].isNull()) << report.toStyledString();
        EXPECT_TRUE(report["ended"].asBool()) << report.toStyledString();
        // Cues as the browser lists them, none blank. hls.js starts its timeline at the video's
        // first decode time, 80 ms (two B-frames) before the film's start: every time is later
        // by that, video and cues alike.
        std::vector<std::string> texts;
        std::vector<std::string> mistimed;
        for (const Json::Value& cue : report["cues"])
        {
            // The cue as Chromium's WebVTT parser builds it, direction marks left out.
            const std::string text = replaced(cue["html"].asString(), {{"\xE2\x80\x8E", ""}});
            const size_t i = texts.size();
            texts.push_back(text);
            if (i < files[r].cues.size() && (std::abs(cue["start"].asDouble() - files[r].cues[i].startMs / 1000.0) > 0.15 ||
                                             std::abs(cue["end"].asDouble() - files[r].cues[i].endMs / 1000.0) > 0.15))
                mistimed.push_back(text);
        }
        std::vector<std::string> expected;
        for (const Cue& cue : files[r].cues)
            expected.push_back(cue.markup);
        EXPECT_EQ(texts, expected) << report.toStyledString();
        EXPECT_TRUE(mistimed.empty()) << report.toStyledString();
    }
}
