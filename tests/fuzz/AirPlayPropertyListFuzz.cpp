// The XML property lists an AirPlay receiver answers with: its server information, its
// playback state and its error records, each read by the client's simple parser.
#include "FuzzSupport.h"
#include "Common/AirPlayError.h"
#include "Common/AirPlayPlaybackInfo.h"
#include "Common/AirPlayServerInfo.h"

#include <Poco/Exception.h>

using namespace Vantrell::AirPlay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    const Vantrell::Foundation::String text(Fuzz::text(data, size));
    try
    {
        ServerInfo serverInfo;
        serverInfo.parse(text);
        PlaybackInfo playbackInfo("uuid");
        playbackInfo.parse(text);
        playbackInfo.parse(text); // a later answer appends its ranges to the first one's
        Error error;
        error.parse(text);
    }
    catch (const Poco::Exception&)
    {
        // Malformed XML: the parser's exception, which the client turns into a failed request.
    }
    return 0;
}
