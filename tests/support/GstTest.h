// GStreamer set-up shared by the element and pipeline tests: initialises the library once per
// test program. Call from any test before touching GStreamer.
#pragma once

#include <gst/gst.h>

namespace PelloroTest {

void ensureGstInit();

// Plays `pipeline` until its end of stream, an error or `timeoutSeconds`, then sets it to NULL.
// True on the end of stream; otherwise a test failure says why.
bool playToEnd(GstElement* pipeline, int timeoutSeconds);

// Prints `heading` and the bin as a graph (every element's state, every pad's caps and flags) to
// standard error: what a test that timed out waiting on a pipeline shows of where it stopped.
void printPipeline(GstElement* bin, const char* heading);

} // namespace PelloroTest
