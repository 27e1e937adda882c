/*
 * Fills a playback record from a property list dictionary and can write it to the log. parse()
 * walks the entries once and sorts them by type: single values go to the field their key names,
 * arrays go through appendRanges() into the range lists, and dictionaries are only logged. Fields
 * whose keys are absent keep their values, so repeated calls on one object build up a merged
 * picture.
 */
#include "Common/AirPlayPlaybackInfo.h"

namespace Vantrell {
namespace AirPlay {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Keeps only complete ranges: given one entry with start 0 and duration 10 and another with just a
// start of 20, it appends the first and drops the second without a message. The target list is not
// cleared, so the caller decides when to begin with an empty one.
void appendRanges(const AutoPtr<SimplePropertyListParser::PropertyListArrayItem>& array, Foundation::Vector<Range>& ranges)
{
    for (const auto& item : array->items)
    {
        auto dictionary = item.cast<SimplePropertyListParser::PropertyListDictionaryItem>();
        if (!dictionary)
            continue;
        Range range;
        if (range.parse(dictionary))
            ranges.pushBack(range);
    }
}

} // namespace

// Returns false only when the root is not a dictionary, and the record is then untouched. Unknown
// keys are logged and do not make it fail.
bool PlaybackInfo::parse(const AutoPtr<PropertyListBaseContainerItem>& root)
{
    AutoPtr<PropertyListDictionaryItem> dictionary = root.cast<PropertyListDictionaryItem>();
    if (!dictionary)
    {
        TAVR_ERROR("parsing failed, top level dictionary wasn't found!");
        return false;
    }
    // With a stored duration of 100 and position of 5, a list that carries only position 12 leaves
    // 100 and 12.
    for (const auto& entry : dictionary->items)
    {
        const String& key = entry.first;
        if (AutoPtr<PropertyListValueItem> item = entry.second.cast<PropertyListValueItem>())
        {
            const String& value = item->value;
            if (key == "duration")
                duration = value.toFloat(0);
            else if (key == "position")
                position = value.toFloat(0);
            else if (key == "rate")
                rate = value.toFloat(0);
            else if (key == "bandwidthMax")
                bandwidthMax = value.toFloat(0);
            else if (key == "bandwidthMean")
                bandwidthMean = value.toFloat(0);
            else if (key == "stallCount")
                stallCount = value.toInt(0);
            else if (key == "readyToPlayMs")
                readyToPlayMs = value.toInt(0);
            else if (key == "readyToPlay")
                readyToPlay = value.toBool();
            else if (key == "playbackBufferEmpty")
                playbackBufferEmpty = value.toBool();
            else if (key == "playbackBufferFull")
                playbackBufferFull = value.toBool();
            else if (key == "playbackLikelyToKeepUp")
                playbackLikelyToKeepUp = value.toBool();
            else if (key == "playbackLikelyToKeepUpTime")
                playbackLikelyToKeepUpTime = value.toFloat(0);
            else if (key == "uuid")
                uuid = value;
            else
                TAVR_DEBUG("Unknown key %s: %s", key.c_str(), value.c_str());
        }
        else if (AutoPtr<PropertyListArrayItem> array = entry.second.cast<PropertyListArrayItem>())
        {
            // A range that arrives in two successive lists is stored twice. EventReceiver gets rid
            // of old ranges by replacing the whole record when the playback uuid changes.
            if (key == "loadedTimeRanges")
                appendRanges(array, loadedTimeRanges);
            else if (key == "seekableTimeRanges")
                appendRanges(array, seekableTimeRanges);
            else
                TAVR_DEBUG("Unknown array %s", array->name.c_str());
        }
        else if (AutoPtr<PropertyListDictionaryItem> child = entry.second.cast<PropertyListDictionaryItem>())
        {
            TAVR_DEBUG("Unknown dictionary %s", child->name.c_str());
        }
    }
    return true;
}

void PlaybackInfo::dump() const
{
    TAVR_DEBUG("Playback information:");
    TAVR_DEBUG("Duration         : %f", duration);
    TAVR_DEBUG("Position         : %f", position);
    TAVR_DEBUG("Rate             : %f", rate);
    TAVR_DEBUG("Bandwidth max    : %f", bandwidthMax);
    TAVR_DEBUG("Bandwidth mean   : %f", bandwidthMean);
    TAVR_DEBUG("Stall count      : %d", stallCount);
    TAVR_DEBUG("Ready to play ms : %d", readyToPlayMs);
    TAVR_DEBUG("Ready to play    : %s", boolText(readyToPlay));
    TAVR_DEBUG("Play buffer empty: %s", boolText(playbackBufferEmpty));
    TAVR_DEBUG("Play buffer full : %s", boolText(playbackBufferFull));
    TAVR_DEBUG("Play keep up     : %s", boolText(playbackLikelyToKeepUp));
    TAVR_DEBUG("Play keep up time: %f", playbackLikelyToKeepUpTime);
    TAVR_DEBUG("UUID             : %s", uuid.c_str());
}

} // namespace AirPlay
} // namespace Vantrell
