/*
 * Collects GStreamer thresholds while the logging profiles are read and applies them in one go at
 * the end. Each load starts from nothing, so only the names applied last time carry over, which
 * lets the end step withdraw those that have vanished.
 */
#include "Server/Core/GStreamerLogginProfileSinkListener.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::String;

GStreamerLogginProfileSinkListener::GStreamerLogginProfileSinkListener()
    : _gstDefaultThreshold(Message::Priority(0))
{
}

GStreamerLogginProfileSinkListener::~GStreamerLogginProfileSinkListener() {}

void GStreamerLogginProfileSinkListener::onBeginReadProfiles()
{
    _gstThresholds->clear();
    _gstDefaultThreshold = Message::Priority(0);
}

// Several profiles may set the same category, and the highest level wins: 2 followed by 5 and then
// 3 leaves 5. "gst.NAME" is stored as "NAME", plain "gst" raises the default, and other categories
// are ignored.
void GStreamerLogginProfileSinkListener::onSetCategoryThreshold(const String& category, Message::Priority priority)
{
    if (category.size() > 4 && category.str().compare(0, 4, "gst.") == 0)
    {
        const String name = category.substr(4);
        auto it = _gstThresholds->find(name);
        if (it == _gstThresholds.end())
            _gstThresholds[name] = priority;
        else if (it->second < priority)
            it->second = priority;
    }
    else if (category == "gst")
    {
        if (priority > _gstDefaultThreshold)
            _gstDefaultThreshold = priority;
    }
}

// The numeric priority is handed to GStreamer unchanged as its debug level. Names missing from
// this load are unset first, so they fall back to the default.
void GStreamerLogginProfileSinkListener::onEndReadProfiles()
{
    gst_debug_set_default_threshold(static_cast<GstDebugLevel>(_gstDefaultThreshold));
    for (const String& name : _appliedNames)
    {
        if (_gstThresholds->count(name) == 0)
            gst_debug_unset_threshold_for_name(name.c_str());
    }
    _appliedNames->clear();
    for (const auto& entry : _gstThresholds)
    {
        // Replaces the pattern of the last load rather than piling a new one on top of it.
        gst_debug_unset_threshold_for_name(entry.first.c_str());
        gst_debug_set_threshold_for_name(entry.first.c_str(), static_cast<GstDebugLevel>(entry.second));
        _appliedNames.insert(entry.first);
    }
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
