#include "ConsoleFilters.h"

#include "Server/Core/ConsoleLogPostProcessor.h"

using Vantrell::Halvern::Core::ConsoleLogPostProcessor;

namespace Vantrell {
namespace VLC {

namespace {

// Set after a VLC warning line: the indented lines that continue it go too. Only the capture's
// thread reads and writes it.
bool ignoringIndentedLines = false;

bool beginsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool holds(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

namespace AudioEncoderConsole {

void postProcessConsoleLine(Foundation::String& line)
{
    // FFmpeg's AC-3 encoder complains about the layout VLC hands it, on every stream.
    const std::string& text = line.str();
    if (beginsWith(text, "[ac3 @") && (holds(text, "channel_layout") || holds(text, "channel layout")))
        line.clear();
}

} // namespace AudioEncoderConsole

namespace GeneralConsole {

void postProcessConsoleLine(Foundation::String& line)
{
    const std::string& text = line.str();
    if (ignoringIndentedLines && (beginsWith(text, "  ") || beginsWith(text, "\t")))
    {
        line.clear();
        return;
    }
    ignoringIndentedLines = false;
    const std::string lower = line.toLowerCaseASCII().str();
    if (beginsWith(lower, "[") && holds(lower, "warning") && holds(lower, "vlc"))
    {
        line.clear();
        ignoringIndentedLines = true;
    }
    else if (beginsWith(lower, "[mpeg4 @") || beginsWith(lower, "[mpeg2video @"))
    {
        line.clear();
    }
}

} // namespace GeneralConsole

void registerAudioEncoderConsolePostprocessCallback()
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(&AudioEncoderConsole::postProcessConsoleLine);
}

void unregisterAudioEncoderConsolePostprocessCallback()
{
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(&AudioEncoderConsole::postProcessConsoleLine);
}

void registerConsolePostprocessCallback()
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(&GeneralConsole::postProcessConsoleLine);
}

} // namespace VLC
} // namespace Vantrell
