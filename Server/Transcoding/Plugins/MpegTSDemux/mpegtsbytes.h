/* Big-endian fields read a byte at a time: transport-stream fields lie at any offset, where
 * GStreamer's fast readers load a whole word (undefined behaviour the sanitizers report). */
#ifndef __MPEGTS_BYTES_H__
#define __MPEGTS_BYTES_H__

#include <glib.h>

static inline guint16
mpegts_read_uint16_be (const guint8 * data)
{
  return (guint16) ((data[0] << 8) | data[1]);
}

static inline guint32
mpegts_read_uint32_be (const guint8 * data)
{
  return ((guint32) data[0] << 24) | ((guint32) data[1] << 16) |
      ((guint32) data[2] << 8) | (guint32) data[3];
}

#endif /* __MPEGTS_BYTES_H__ */
