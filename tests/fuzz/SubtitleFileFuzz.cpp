// A subtitle file as the player opens it: every loader examines it, each track found is read
// (text encoding detected), cleaned, and its cues decoded. SUBTITLE_EXTENSION names the file.
#include "FuzzSupport.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <gst/gst.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::List;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::SubtitleData;
using Vantrell::Halvern::Subtitles::SubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleReference;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gst_init(nullptr, nullptr); // cues are media buffers
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::InputFile file("input." SUBTITLE_EXTENSION);
    const Poco::Path path(file.write(data, size));
    for (SubtitleLoader* loader : SubtitleLoader::getAllLoaders())
    {
        List<SubtitleReference> references(loader->analyzeFile(path));
        for (const SubtitleReference& reference : references)
        {
            try
            {
                AutoPtr<SubtitleData> subtitles = SubtitleLoader::load(reference, "");
                if (subtitles && subtitles->mimeType() == "application/x-attributed-text")
                {
                    for (GstBuffer* cue : subtitles->cues())
                        attributedTextFromBuffer(cue);
                }
            }
            catch (const Poco::Exception&)
            {
                // The parser's refusal of the file.
            }
        }
    }
    return 0;
}
