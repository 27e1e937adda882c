// The GStreamer debug category "vlc" that every line of the VLC bridge goes to. Made on first use,
// from any thread: the bridge may log before its plug-in is registered.
#pragma once

#include <gst/gst.h>

namespace Vantrell {
namespace VLC {

GstDebugCategory* debugCategory();

} // namespace VLC
} // namespace Vantrell

#define VLC_LOG_ERROR(...) GST_CAT_ERROR(::Vantrell::VLC::debugCategory(), __VA_ARGS__)
#define VLC_LOG_WARNING(...) GST_CAT_WARNING(::Vantrell::VLC::debugCategory(), __VA_ARGS__)
