/* Decode-time-offset buffer meta: the distance PTS - DTS of a buffer in
 * nanoseconds (-1 when unknown), for elements that carry decoding times
 * beside a buffer instead of in its DTS. Copied along with the buffer's other
 * metadata; usable from any thread like any GstMeta.
 */
#ifndef __GST_DTS_OFFSET_META_H__
#define __GST_DTS_OFFSET_META_H__

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_DTS_OFFSET_META_API_TYPE (gst_dts_offset_meta_api_get_type ())
#define GST_DTS_OFFSET_META_INFO (gst_dts_offset_meta_get_info ())

typedef struct _GstDtsOffsetMeta GstDtsOffsetMeta;

struct _GstDtsOffsetMeta
{
  GstMeta meta;

  /* PTS minus DTS in nanoseconds, -1 when unknown */
  gint64 offset;
};

GType gst_dts_offset_meta_api_get_type (void);
const GstMetaInfo *gst_dts_offset_meta_get_info (void);

GstDtsOffsetMeta *gst_buffer_add_dts_offset_meta (GstBuffer * buffer,
    gint64 offset);

#define gst_buffer_get_dts_offset_meta(b) \
  ((GstDtsOffsetMeta *) gst_buffer_get_meta ((b), GST_DTS_OFFSET_META_API_TYPE))

G_END_DECLS

#endif /* __GST_DTS_OFFSET_META_H__ */
