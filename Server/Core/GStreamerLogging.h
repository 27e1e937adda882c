// The bridge from GStreamer's and GLib's logging into the engine's: GStreamer's messages are
// logged under "gst.<GStreamer category>" with their own level as priority and the tag of the
// pipeline they concern, so the logging profiles filter them like any other; GStreamer's
// thresholds follow the profiles. Set up once at start, in this order:
//
//     initGStreamerLoggingPre(sink);
//     gst_init(&argc, &argv);
//     gst_debug_remove_log_function(nullptr);
//     initGStreamerLoggingPost(sink);
//     sink->reloadProfiles("", false);
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Logging {

class LoggingProfilesSink;

// Before GStreamer is initialised: registers the threshold listener with sink and adds the
// engine's log function to GStreamer.
void initGStreamerLoggingPre(LoggingProfilesSink* sink);

// After GStreamer is initialised and its default log function removed: prints GLib's and
// GStreamer's critical messages on standard error (except those about GstSample), and wraps
// the worker functions of GStreamer's task and bin thread pools so that a pool job's
// messages carry the tag of the pipeline it works for.
void initGStreamerLoggingPost(LoggingProfilesSink* sink);

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
