/* The static plugin "mpegtsdemux2" with the transport-stream parser
 * "tsparse" and demuxer "tsdemux". Its element types carry a prefix of
 * their own so that they never clash with the stock ones when both are
 * loaded.
 */
#ifndef __MPEGTS_DEMUX_H__
#define __MPEGTS_DEMUX_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Registers the plugin with its elements; call once after gst_init(). */
gboolean mpegts_demux_register (void);

G_END_DECLS

#endif /* __MPEGTS_DEMUX_H__ */
