// Keeps GStreamer's own debug thresholds in step with the logging profiles: after each load,
// GStreamer's default threshold is the highest "threshold.gst" of any profile, and each
// GStreamer category named in a "threshold.gst.<name>" key gets the highest level set for it.
// Registered with the sink by the GStreamer log bridge; called on the loading thread.
#pragma once

#include "Server/Core/LoggingProfileSinkListener.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class GStreamerLogginProfileSinkListener : public LoggingProfileSinkListener
{
public:
    GStreamerLogginProfileSinkListener();

    void onBeginReadProfiles() override;
    void onSetCategoryThreshold(const Foundation::String& category, Message::Priority priority) override;
    void onEndReadProfiles() override;

protected:
    ~GStreamerLogginProfileSinkListener() override;

private:
    Foundation::Map<Foundation::String, Message::Priority> _gstThresholds; // by GStreamer category name
    Message::Priority _gstDefaultThreshold;
    // The names given thresholds at the last load, taken back when a load no longer has them.
    Foundation::Set<Foundation::String> _appliedNames;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
