/*
 * Fills the record from a parsed property list and prints it for debugging. The inherited
 * parse(text) builds the item tree and then calls the parse(root) defined here, which walks the
 * root dictionary once and copies the values of the keys it knows. dump() reads only the stored
 * fields, so before a parse it shows their defaults.
 */
#include "Common/AirPlayServerInfo.h"

namespace Vantrell {
namespace AirPlay {

using Foundation::AutoPtr;
using Foundation::String;

// Unknown keys and nested containers are only logged and never cause a failure. A key that is
// absent leaves its field as it was, which matters when one object parses a second list.
bool ServerInfo::parse(const AutoPtr<PropertyListBaseContainerItem>& root)
{
    AutoPtr<PropertyListDictionaryItem> dictionary = root.cast<PropertyListDictionaryItem>();
    // parse(text) always passes a dictionary as the root, so this rejects only a root handed in by
    // another caller.
    if (!dictionary)
    {
        TAVR_ERROR("parsing failed, top level dictionary wasn't found!");
        return false;
    }
    for (const auto& entry : dictionary->items)
    {
        const String& key = entry.first;
        if (AutoPtr<PropertyListValueItem> value = entry.second.cast<PropertyListValueItem>())
        {
            if (key == "model")
                model = value->value;
            else if (key == "deviceid")
                deviceId = value->value;
            else if (key == "srcvers")
                serverVersion = value->value.toFloat(0);
            else if (key == "features")
                features = value->value.toInt(0);
            else
                TAVR_DEBUG("Unknown key %s: %s", key.c_str(), value->value.c_str());
        }
        else if (AutoPtr<PropertyListArrayItem> array = entry.second.cast<PropertyListArrayItem>())
        {
            TAVR_DEBUG("Unknown array: %s (%d items)", array->name.c_str(), static_cast<int>(array->items.size()));
        }
        else if (AutoPtr<PropertyListDictionaryItem> child = entry.second.cast<PropertyListDictionaryItem>())
        {
            TAVR_DEBUG("Unknown dictionary: %s (%d items)", child->name.c_str(), static_cast<int>(child->items.size()));
        }
    }
    return true;
}

void ServerInfo::dump()
{
    static const struct
    {
        int bit;
        const char* text;
    } FEATURES[] = {
        {FEATURE_VIDEO, "- video supported"},
        {FEATURE_PHOTO, "- photo supported"},
        {FEATURE_VIDEO_FAIRPLAY, "- video protected with FairPlay DRM"},
        {FEATURE_VIDEO_VOLUME_CONTROL, "- volume control supported for videos"},
        {FEATURE_VIDEO_HTTP_LIVE_STREAMS, "- HTTP live streaming supported"},
        {FEATURE_SLIDESHOW, "- slideshow supported"},
        {FEATURE_SCREEN, "- mirrorring supported"},
        {FEATURE_SCREEN_ROTATE, "- screen rotation supported"},
        {FEATURE_AUDIO, "- audio supported"},
        {FEATURE_AUDIO_REDUNDANT, "- audio packet redundancy supported"},
        {FEATURE_FAIRPLAY_SECURE_AUTH, "- FairPlay secure auth supported"},
        {FEATURE_PHOTO_CACHING, "- photo preloading supported"},
    };
    TAVR_DEBUG("Model = %s, deviceId = %s, serverVersion = %f", model.c_str(), deviceId.c_str(), serverVersion);
    // A set bit without a table entry is passed over silently. With features at 129 (0x81), the
    // lines for video and for mirroring are logged.
    for (const auto& feature : FEATURES)
        if (features & feature.bit)
            TAVR_DEBUG("%s", feature.text);
}

} // namespace AirPlay
} // namespace Vantrell
