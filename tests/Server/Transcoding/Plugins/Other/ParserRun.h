// One pipeline through pelloro-launch with GStreamer's log tracer on: every buffer and caps event
// that the element named "p" pushes is read back from the trace, so a test sees what a parser
// sent downstream without linking it in. Also ffprobe's packet list, the reference it is held to.
#pragma once

#include "support/Command.h"
#include "support/GstTest.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gst/gst.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace PelloroTest {

struct PushedBuffer
{
    std::string pts, dts, duration; // as the tracer prints them, "99:99:99.999999999" for none
    size_t size = 0;
    unsigned flags = 0;

    bool delta() const { return (flags & GST_BUFFER_FLAG_DELTA_UNIT) != 0; }
};

class ParserRun
{
public:
    // description: a pipeline holding an element named "p".
    explicit ParserRun(const std::string& description)
    {
        ensureGstInit(); // for reading the caps back
        const std::string log = dir.file("trace.log");
        result = runCommand("GST_DEBUG_NO_COLOR=1 GST_TRACERS=log GST_DEBUG=GST_BUFFER:7,GST_EVENT:7 XDG_DATA_HOME=" +
                            shellQuote(dataFolder().path()) + " " + shellQuote(launcherPath()) + " --timeout=120 " +
                            description + " 2>" + shellQuote(log));
        std::ifstream in(log);
        static const std::regex buffer(
            R"re(do_push_buffer_pre:<p:src>.* pts ([^,]+), dts ([^,]+), dur ([^,]+), size (\d+),.* flags 0x([0-9a-f]+))re");
        static const std::regex caps(R"re(do_push_event_pre:<p:src>.*GstEventCaps, caps=\(GstCaps\)"?(.*[^";])";?$)re");
        std::string line;
        std::smatch match;
        while (std::getline(in, line))
        {
            if (line.find("<p:src>") == std::string::npos)
                continue;
            if (std::regex_search(line, match, buffer))
            {
                PushedBuffer pushed;
                pushed.pts = match[1];
                pushed.dts = match[2];
                pushed.duration = match[3];
                pushed.size = std::stoul(match[4]);
                pushed.flags = unsigned(std::stoul(match[5], nullptr, 16));
                buffers.push_back(pushed);
            }
            else if (std::regex_search(line, match, caps))
            {
                // The tracer escapes the caps text for its own field syntax.
                std::string text = match[1];
                std::string plain;
                for (size_t i = 0; i < text.size(); ++i)
                {
                    if (text[i] == '\\' && i + 1 < text.size())
                        ++i;
                    plain += text[i];
                }
                capsTexts.push_back(plain);
            }
        }
    }

    bool ok() const { return result.exitCode == 0; }

    // A field of the last caps sent, as GStreamer serialises it; empty when absent.
    std::string capsField(const std::string& name) const
    {
        if (capsTexts.empty())
            return std::string();
        GstCaps* parsed = gst_caps_from_string(capsTexts.back().c_str());
        if (!parsed)
            return std::string();
        std::string value;
        const GValue* field = gst_structure_get_value(gst_caps_get_structure(parsed, 0), name.c_str());
        if (field)
        {
            gchar* text = gst_value_serialize(field);
            value = text;
            g_free(text);
        }
        gst_caps_unref(parsed);
        return value;
    }

    std::string mediaType() const
    {
        return capsTexts.empty() ? std::string() : capsTexts.back().substr(0, capsTexts.back().find(','));
    }

    CommandResult result;
    std::vector<PushedBuffer> buffers;
    std::vector<std::string> capsTexts;

private:
    TempDir dir;

    // One data folder for every run: the launcher's registry is built once.
    static TempDir& dataFolder()
    {
        static TempDir data;
        return data;
    }
};

struct ProbedPacket
{
    size_t size = 0;
    bool key = false;
};

// ffprobe's packets of the first stream; format is given to ffprobe with -f when not empty.
inline std::vector<ProbedPacket> probePackets(const std::string& path, const std::string& format = std::string())
{
    const std::string out = runCommand("ffprobe -v error " + (format.empty() ? "" : "-f " + format + " ") +
                                       "-select_streams 0 -show_entries packet=size,flags -of csv=p=0 " +
                                       shellQuote(path))
                                .output;
    std::vector<ProbedPacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        ProbedPacket packet;
        packet.size = std::stoul(line.substr(0, comma));
        packet.key = line.find('K', comma) != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace PelloroTest
