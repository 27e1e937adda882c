// Help shared by the subtitle suites: reading cue buffers back, writing fixtures, and the
// rule for outside tools (a missing one skips a test, and fails it when CI is set).
#pragma once

#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/SubtitleData.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/Text.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace SubtitleTest {

// Cue buffers come from GStreamer's allocator: the library is set up before the tests run
// (not when the tests are only listed).
class GstEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { PelloroTest::ensureGstInit(); }
};

inline ::testing::Environment* const gstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Skips the test when the tool is not on PATH (under CI haveTool fails it as well).
#define SUBTITLE_REQUIRE_TOOL(tool)                                                                     \
    do                                                                                                  \
    {                                                                                                   \
        if (!PelloroTest::haveTool(tool))                                                               \
            GTEST_SKIP() << tool << " is not installed";                                                \
    } while (0)

inline std::string bytes(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return std::string();
    std::string data(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    return data;
}

inline GstBuffer* bufferOf(const std::string& data)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
    gst_buffer_fill(buffer, 0, data.data(), data.size());
    return buffer;
}

inline std::vector<GstBuffer*> cues(const Vantrell::Halvern::Subtitles::SubtitleData& data)
{
    return std::vector<GstBuffer*>(data.cues().begin(), data.cues().end());
}

// The whole text of an attributed-text cue.
inline std::string cueText(GstBuffer* cue)
{
    return Vantrell::Halvern::Subtitles::attributedTextFromBuffer(cue).text().str();
}

inline Vantrell::Halvern::Subtitles::AttributedText decode(const std::string& data)
{
    GstBuffer* buffer = bufferOf(data);
    Vantrell::Halvern::Subtitles::AttributedText text = Vantrell::Halvern::Subtitles::attributedTextFromBuffer(buffer);
    gst_buffer_unref(buffer);
    return text;
}

// The two numbers of each "a,b" line of an ffprobe answer in csv form.
inline std::vector<std::pair<double, double>> numberPairs(const std::string& output)
{
    std::vector<std::pair<double, double>> pairs;
    for (const std::string& line : PelloroTest::lines(output))
    {
        const std::size_t comma = line.find(',');
        if (comma != std::string::npos)
            pairs.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    return pairs;
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Each run as its text in brackets, then its attributes' debug text when any is set; runs
// joined by " | ".
inline std::string describe(const Vantrell::Halvern::Subtitles::AttributedText& text)
{
    std::string out;
    for (const Vantrell::Halvern::Subtitles::AttributedText::Run& run : text)
    {
        if (!out.empty())
            out += " | ";
        out += "[" + run.text.str() + "]";
        const std::string attributes = run.attributes.toString().str();
        if (!attributes.empty())
            out += " " + attributes;
    }
    return out;
}

} // namespace SubtitleTest
