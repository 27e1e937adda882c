// What an AirPlay receiver tells about itself in its server-information property list.
// A value record: filled by one thread, then copied freely.
#pragma once

#include "Common/AirPlaySimplePropertyListParser.h"

#include <cstdint>

namespace Vantrell {
namespace AirPlay {

class ServerInfo : public SimplePropertyListParser
{
    TAVR_DECLARE_LOGGING("airplay.common")

public:
    // Bits of features.
    enum Feature
    {
        FEATURE_VIDEO = 0x1,
        FEATURE_PHOTO = 0x2,
        FEATURE_VIDEO_FAIRPLAY = 0x4,
        FEATURE_VIDEO_VOLUME_CONTROL = 0x8,
        FEATURE_VIDEO_HTTP_LIVE_STREAMS = 0x10,
        FEATURE_SLIDESHOW = 0x20,
        FEATURE_SCREEN = 0x80,
        FEATURE_SCREEN_ROTATE = 0x100,
        FEATURE_AUDIO = 0x200,
        FEATURE_AUDIO_REDUNDANT = 0x800,
        FEATURE_FAIRPLAY_SECURE_AUTH = 0x1000,
        FEATURE_PHOTO_CACHING = 0x2000
    };

    ServerInfo() = default;

    using SimplePropertyListParser::parse;
    bool parse(const Foundation::AutoPtr<PropertyListBaseContainerItem>& root) override;

    // Writes the record, and a line per known feature bit, to the log at debug priority.
    void dump();

    Foundation::String model;    // "model"
    Foundation::String deviceId; // "deviceid"
    double serverVersion = 0;    // "srcvers"
    int32_t features = 0;        // "features", decimal
};

} // namespace AirPlay
} // namespace Vantrell
