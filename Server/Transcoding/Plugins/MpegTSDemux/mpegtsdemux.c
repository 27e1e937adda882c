/* Registration of the static plugin "mpegtsdemux2". */
#include "mpegtsdemux.h"

#include <gst/mpegts/mpegts.h>
#include <gst/pbutils/pbutils.h>

#include "mpegtsbase.h"
#include "mpegtsparse.h"
#include "tsdemux.h"

static gboolean
plugin_init (GstPlugin * plugin)
{
  /* Registration order: debug category first, then codec descriptions, then elements. */
  mpegts_base_init_debug ();
  /* Codec descriptions for the stream tags */
  gst_pb_utils_init ();
  /* A failed parser registration stops here, before the demuxer is tried. */
  if (!gst_mpegtsparse_plugin_init (plugin))
    return FALSE;
  return gst_ts_demux_plugin_init (plugin);
}

gboolean
mpegts_demux_register (void)
{
  gst_mpegts_initialize ();
  /* GStreamer calls plugin_init from this call, so the result covers both elements. */
  return gst_plugin_register_static (1, 5, "mpegtsdemux2", "MPEG-TS demuxer",
      plugin_init, "1", "LGPL", "Vantrell", "Morvale",
      "https://pelloro.vantrell.example/");
}
