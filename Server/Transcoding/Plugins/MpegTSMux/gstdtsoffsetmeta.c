/* Decode-time-offset buffer meta. */
#include "gstdtsoffsetmeta.h"

/* The name registered here is what gst_buffer_get_dts_offset_meta looks up. The once guard lets
   the first caller register it while concurrent callers wait for the finished value. */
GType
gst_dts_offset_meta_api_get_type (void)
{
  static GType type = 0;
  /* An empty tag list says the meta depends on no property of the content, such as its memory. */
  static const gchar *tags[] = { NULL };

  if (g_once_init_enter (&type)) {
    GType _type = gst_meta_api_type_register ("GstDtsOffsetMetaAPI", tags);
    g_once_init_leave (&type, _type);
  }
  return type;
}

static gboolean
gst_dts_offset_meta_init (GstMeta * meta, G_GNUC_UNUSED gpointer params,
    G_GNUC_UNUSED GstBuffer * buffer)
{
  GstDtsOffsetMeta *dmeta = (GstDtsOffsetMeta *) meta;

  /* 0 cannot stand for unknown, since it is a real offset: PTS equal to DTS. */
  dmeta->offset = -1;
  return TRUE;
}

static gboolean
gst_dts_offset_meta_transform (GstBuffer * dest, GstMeta * meta,
    G_GNUC_UNUSED GstBuffer * buffer, GQuark type,
    G_GNUC_UNUSED gpointer data)
{
  GstDtsOffsetMeta *smeta = (GstDtsOffsetMeta *) meta;

  /* Copies keep the offset; other transformations do not apply to it. */
  if (GST_META_TRANSFORM_IS_COPY (type))
    return gst_buffer_add_dts_offset_meta (dest, smeta->offset) != NULL;
  return FALSE;
}

const GstMetaInfo *
gst_dts_offset_meta_get_info (void)
{
  static const GstMetaInfo *meta_info = NULL;

  if (g_once_init_enter ((GstMetaInfo **) & meta_info)) {
    const GstMetaInfo *mi = gst_meta_register (GST_DTS_OFFSET_META_API_TYPE,
        "GstDtsOffsetMeta", sizeof (GstDtsOffsetMeta),
        gst_dts_offset_meta_init, NULL, gst_dts_offset_meta_transform);
    g_once_init_leave ((GstMetaInfo **) & meta_info, (GstMetaInfo *) mi);
  }
  return meta_info;
}

/* The buffer must be writable. An existing meta is not looked for, so a caller that may meet one
   updates it instead of adding a second. */
GstDtsOffsetMeta *
gst_buffer_add_dts_offset_meta (GstBuffer * buffer, gint64 offset)
{
  GstDtsOffsetMeta *meta;

  g_return_val_if_fail (GST_IS_BUFFER (buffer), NULL);

  meta = (GstDtsOffsetMeta *) gst_buffer_add_meta (buffer,
      GST_DTS_OFFSET_META_INFO, NULL);
  if (meta)
    meta->offset = offset;
  return meta;
}
