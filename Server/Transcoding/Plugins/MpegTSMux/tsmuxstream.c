/* One elementary stream of the transport-stream multiplexer: the chunk queue,
 * PES packetisation and the stream's PMT descriptors.
 */
#include "tsmuxstream.h"

#include <string.h>

/* Queued chunks of elementary-stream data become PES packets here, read out piecemeal to fill
   transport packets. tsmux_stream_add_data appends a chunk, tsmux_stream_initialize_pes_packet
   settles the size, stamps and flags of the next PES packet, and tsmux_stream_get_data writes its
   header and copies the payload, with tsmux_stream_consume dropping chunks as they are used up.
   The initialising call has to come before the header is measured or written, because the header
   length follows from the flags it sets. Two fields steer the whole path: state tells whether a
   header is due, and cur_pes_payload_size is the payload limit, 0 meaning an unbounded packet that
   ends with its chunk. Alongside, the stream keeps the stamps from which its clock time is
   derived. */
#define GST_CAT_DEFAULT mpegtsmux_debug

/* PES_packet_length is 16 bits and counts everything after itself. */
#define TSMUX_MAX_PES_PACKET_LENGTH 65535

static void tsmux_stream_write_pes_header (TsStream * stream, guint8 * data);

/* The caller owns the result and gives it back with tsmux_stream_free. The stream type decides the
   PES stream id and the header flags, which stay in pi.flags and shape every header written later. */
TsStream *
tsmux_stream_new (guint16 pid, TsStreamType stream_type)
{
  TsStream *stream = g_new0 (TsStream, 1);

  tsmux_debug_init ();

  stream->state = TSMUX_STREAM_STATE_HEADER;
  stream->pi.pid = pid;
  stream->stream_type = stream_type;

  switch (stream_type) {
    case TSMUX_ST_VIDEO_MPEG1:
    case TSMUX_ST_VIDEO_MPEG2:
    case TSMUX_ST_VIDEO_MPEG4:
    case TSMUX_ST_VIDEO_H264:
      stream->id = 0xE0;
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_FULL_HEADER;
      stream->is_video_stream = TRUE;
      break;
    case TSMUX_ST_AUDIO_AAC:
    case TSMUX_ST_AUDIO_MPEG1:
    case TSMUX_ST_AUDIO_MPEG2:
      stream->id = 0xC0;
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_FULL_HEADER;
      break;
    case TSMUX_ST_VIDEO_DIRAC:
    case TSMUX_ST_PS_AUDIO_AC3:
    case TSMUX_ST_PS_AUDIO_DTS:
    case TSMUX_ST_PS_AUDIO_LPCM:
      /* extended_stream_id 0xFD: the codec is told by the extension byte */
      stream->id = 0xFD;
      if (stream_type == TSMUX_ST_VIDEO_DIRAC) {
        stream->id_extended = 0x60;
        stream->is_video_stream = TRUE;
      } else if (stream_type == TSMUX_ST_PS_AUDIO_AC3) {
        stream->id_extended = 0x71;
      } else if (stream_type == TSMUX_ST_PS_AUDIO_DTS) {
        stream->id_extended = 0x82;
      } else {
        stream->id_extended = 0x80;
      }
      /* The extension flag makes the header three bytes longer; id_extended is the last of those
         bytes. */
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_FULL_HEADER |
          TSMUX_PACKET_FLAG_PES_EXT_STREAMID;
      break;
    case TSMUX_ST_PS_TELETEXT:
      /* teletext PES headers have a fixed size so that the payload fills
       * whole transport packets */
      stream->pi.pes_header_length = 36;
      /* fall through */
    case TSMUX_ST_PS_DVB_SUBPICTURE:
      /* The type asked for is replaced here, so later code tells these streams from other private
         data by is_dvb_sub, not by stream_type. */
      stream->stream_type = TSMUX_ST_PRIVATE_DATA;
      stream->id = 0xBD;
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_FULL_HEADER |
          TSMUX_PACKET_FLAG_PES_DATA_ALIGNMENT;
      stream->is_dvb_sub = TRUE;
      break;
    default:
      g_critical ("Stream type 0x%0x not yet implemented", stream_type);
      break;
  }

  /* Zero is a valid time stamp, so the zeroed allocation is not enough: each unknown stamp must be
     set to TSMUX_TS_NONE explicitly. */
  stream->pts = TSMUX_TS_NONE;
  stream->dts = TSMUX_TS_NONE;
  stream->last_pts = TSMUX_TS_NONE;
  stream->last_dts = TSMUX_TS_NONE;
  stream->clock_offset = TSMUX_TS_NONE;
  stream->last_queued_dts = TSMUX_TS_NONE;
  stream->queued_step = 0;
  stream->previous_step = 0;
  stream->last_pcr = TSMUX_TS_NONE;
  stream->pcr_ref = 0;

  return stream;
}

void
tsmux_stream_free (TsStream * stream)
{
  GList *cur;

  g_return_if_fail (stream != NULL);

  /* A partly read chunk is still in the list, since tsmux_stream_consume unlinks it only once its
     last byte is used. Walking the list therefore hands back each remaining chunk exactly once. */
  for (cur = stream->buffers; cur; cur = cur->next) {
    TsStreamChunk *chunk = cur->data;

    if (stream->buffer_release)
      stream->buffer_release (chunk->data, chunk->user_data);
    g_free (chunk);
  }
  g_list_free (stream->buffers);
  g_free (stream);
}

guint16
tsmux_stream_get_pid (TsStream * stream)
{
  g_return_val_if_fail (stream != NULL, 0xFFFF);

  return stream->pi.pid;
}

void
tsmux_stream_set_buffer_release_func (TsStream * stream,
    TsStreamBufferReleaseFunc func)
{
  g_return_if_fail (stream != NULL);

  stream->buffer_release = func;
}

/* PTS - offset where both are known, else the PTS. */
static gint64
chunk_dts (const TsStreamChunk * chunk)
{
  if (TSMUX_TS_IS_VALID (chunk->pts)
      && TSMUX_TS_IS_VALID (chunk->decode_offset))
    return chunk->pts - chunk->decode_offset;
  return chunk->pts;
}

/* Only the pointer is stored, not a copy of the bytes, so data must stay valid until the release
   function is called for this chunk. The PTS may be TSMUX_TS_NONE, and so may the decode offset. */
void
tsmux_stream_add_data (TsStream * stream, guint8 * data, guint len,
    void *user_data, gint64 pts, gint64 decode_offset, gboolean random_access)
{
  TsStreamChunk *chunk;

  g_return_if_fail (stream != NULL);

  chunk = g_new (TsStreamChunk, 1);
  chunk->data = data;
  chunk->size = len;
  chunk->pts = pts;
  chunk->decode_offset = decode_offset;
  chunk->random_access = random_access;
  chunk->user_data = user_data;

  /* With nothing left to read, the new chunk is the next data out, so the current stamps move to
     it at once. An unstamped chunk sets them to TSMUX_TS_NONE here. */
  if (stream->bytes_avail == 0) {
    stream->last_pts = pts;
    stream->last_dts = chunk_dts (chunk);
  }
  /* The first known decode offset is kept for good. tsmux_stream_get_clock_time adds this one
     constant to every DTS, so letting it follow later offsets would make the clock jump. */
  if (!TSMUX_TS_IS_VALID (stream->clock_offset)
      && TSMUX_TS_IS_VALID (pts) && TSMUX_TS_IS_VALID (decode_offset))
    stream->clock_offset = decode_offset;
  if (TSMUX_TS_IS_VALID (pts)) {
    gint64 dts = chunk_dts (chunk);

    if (TSMUX_TS_IS_VALID (stream->last_queued_dts)) {
      gint64 step = dts - stream->last_queued_dts;

      /* The larger of the last two DTS steps is kept, so one long gap still shows after the next
         chunk. DTS values 0, 3000, 12000, 15000 give steps 3000, 9000, 3000 and a queued_step of
         3000, 9000, 9000. */
      stream->queued_step = MAX (step, stream->previous_step);
      stream->previous_step = step;
    }
    stream->last_queued_dts = dts;
  }

  stream->bytes_avail += len;
  stream->buffers = g_list_append (stream->buffers, chunk);
}

guint
tsmux_stream_bytes_in_buffer (TsStream * stream)
{
  g_return_val_if_fail (stream != NULL, 0);

  return stream->bytes_avail;
}

gboolean
tsmux_stream_at_pes_start (TsStream * stream)
{
  g_return_val_if_fail (stream != NULL, TRUE);

  return stream->state == TSMUX_STREAM_STATE_HEADER;
}

/* The most tsmux_stream_get_data can deliver now, including the header if one is due. With a
   1000-byte payload limit, 400 bytes written and 500 queued, the result is MIN (600, 500) = 500. */
guint
tsmux_stream_bytes_avail (TsStream * stream)
{
  guint bytes_avail;

  g_return_val_if_fail (stream != NULL, 0);

  if (stream->cur_pes_payload_size != 0) {
    bytes_avail = stream->cur_pes_payload_size - stream->pes_bytes_written;
    bytes_avail = MIN (bytes_avail, stream->bytes_avail);
  } else {
    bytes_avail = stream->bytes_avail;
  }

  if (stream->state == TSMUX_STREAM_STATE_HEADER)
    bytes_avail += tsmux_stream_pes_header_length (stream);

  return bytes_avail;
}

/* Looks for the first stamped chunk that begins within the next bound bytes. With bound 500, an
   unstamped chunk of 200 bytes leaves 300, so a following chunk with PTS 9000 supplies the stamp.
   The DTS stays TSMUX_TS_NONE if that chunk has no decode offset. */
void
tsmux_stream_find_pts_dts_within (TsStream * stream, guint bound,
    gint64 * pts, gint64 * dts)
{
  GList *cur;

  *pts = TSMUX_TS_NONE;
  *dts = TSMUX_TS_NONE;

  g_return_if_fail (stream != NULL);

  for (cur = stream->buffers; cur; cur = cur->next) {
    TsStreamChunk *chunk = cur->data;
    guint32 size = chunk->size;
    gint64 chunk_pts = chunk->pts;

    /* A packet that starts inside a chunk does not start with the chunk's
     * first byte, so that chunk's time stamp is not its own. */
    if (chunk == stream->cur_buffer && stream->cur_buffer_consumed > 0) {
      size -= stream->cur_buffer_consumed;
      chunk_pts = TSMUX_TS_NONE;
    }

    /* An unstamped chunk that reaches the bound ends the search: the next chunk starts outside the
       range, and its stamp must not be used. */
    if (bound <= size || TSMUX_TS_IS_VALID (chunk_pts)) {
      *pts = chunk_pts;
      if (TSMUX_TS_IS_VALID (chunk_pts)
          && TSMUX_TS_IS_VALID (chunk->decode_offset))
        *dts = chunk_pts - chunk->decode_offset;
      return;
    }

    bound -= size;
  }
}

/* Prepares the next PES packet and does nothing while one is still being written, so a call in
   mid-packet cannot change its size or stamps. */
void
tsmux_stream_initialize_pes_packet (TsStream * stream)
{
  guint32 payload_size;
  guint bound;

  g_return_if_fail (stream != NULL);

  if (stream->state != TSMUX_STREAM_STATE_HEADER)
    return;

  /* A configured size wins; otherwise video is left unbounded and other streams take all that is
     queued at this moment. */
  if (stream->pes_payload_size != 0)
    payload_size = stream->pes_payload_size;
  else if (stream->is_video_stream)
    payload_size = 0;
  else
    payload_size = stream->bytes_avail;

  bound = payload_size != 0 ? payload_size : stream->bytes_avail;
  tsmux_stream_find_pts_dts_within (stream, bound, &stream->pts, &stream->dts);

  /* The flags of the previous packet must go first, since they count in the header length and
     would announce stamps this packet may not have. */
  stream->pi.flags &= ~(TSMUX_PACKET_FLAG_PES_WRITE_PTS |
      TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS);

  if (TSMUX_TS_IS_VALID (stream->pts)) {
    /* A DTS equal to the PTS is left out, which gives a 14-byte header instead of 19 when there is
       no extension or fixed length. */
    if (TSMUX_TS_IS_VALID (stream->dts) && stream->dts != stream->pts)
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS;
    else
      stream->pi.flags |= TSMUX_PACKET_FLAG_PES_WRITE_PTS;
  }

  if (stream->buffers) {
    TsStreamChunk *chunk = stream->buffers->data;

    if (chunk->random_access) {
      /* The random access indicator is carried in the adaptation field, so that field has to be
         requested along with it. */
      stream->pi.flags |= TSMUX_PACKET_FLAG_ADAPTATION;
      stream->pi.flags |= TSMUX_PACKET_FLAG_RANDOM_ACCESS;
    }
  }

  /* A bounded packet must fit its 16-bit length field; what does not fit
   * goes into the next packet. */
  if (payload_size != 0) {
    /* Measured only now, because the stamp flags above change the result. With PTS and DTS the
       header is 19 bytes, so the payload may reach 65535 + 6 - 19 = 65522, and the length field
       then holds exactly 65535. */
    guint hdr_len = tsmux_stream_pes_header_length (stream);
    guint max_payload = TSMUX_MAX_PES_PACKET_LENGTH + 6 - hdr_len;

    if (payload_size > max_payload)
      payload_size = max_payload;
  }
  stream->cur_pes_payload_size = payload_size;
  stream->pes_bytes_written = 0;
}

/* Must agree byte for byte with tsmux_stream_write_pes_header: tsmux_stream_get_data advances its
   buffer by this result, not by what was written. */
guint
tsmux_stream_pes_header_length (TsStream * stream)
{
  gint packet_len;

  g_return_val_if_fail (stream != NULL, 0);

  /* start code, stream id and PES_packet_length */
  packet_len = 6;

  if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_FULL_HEADER) {
    /* flag bytes and PES_header_data_length */
    packet_len += 3;
    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS)
      packet_len += 10;
    else if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS)
      packet_len += 5;
    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_EXT_STREAMID)
      packet_len += 3;
    if (stream->pi.pes_header_length) {
      /* A fixed header length has to hold the optional fields in use; the rest is filled with
         stuffing. For the teletext value 36 the whole header is 36 + 9 = 45 bytes. */
      g_assert (packet_len <= stream->pi.pes_header_length + 6 + 3);
      packet_len = stream->pi.pes_header_length + 6 + 3;
    }
  }

  return (guint) packet_len;
}

/* Marks len bytes of the current chunk as read. The caller must have set cur_buffer and may not go
   past the chunk's end; len 0 is allowed and removes an empty chunk. */
void
tsmux_stream_consume (TsStream * stream, guint len)
{
  g_return_if_fail (stream != NULL);
  g_assert (stream->cur_buffer != NULL);
  g_assert (len <= stream->cur_buffer->size - stream->cur_buffer_consumed);

  stream->cur_buffer_consumed += len;
  stream->bytes_avail -= len;

  /* An unstamped chunk leaves the last known stamps in place, and an empty one does not touch
     them. This has to happen before the chunk is freed below. */
  if (stream->cur_buffer_consumed > 0
      && TSMUX_TS_IS_VALID (stream->cur_buffer->pts)) {
    stream->last_pts = stream->cur_buffer->pts;
    stream->last_dts = chunk_dts (stream->cur_buffer);
  }

  if (stream->cur_buffer_consumed == stream->cur_buffer->size) {
    TsStreamChunk *chunk = stream->cur_buffer;

    /* cur_buffer is taken from the head of the list, so removing the first link removes this very
       chunk. */
    stream->buffers = g_list_delete_link (stream->buffers, stream->buffers);
    if (stream->buffer_release)
      stream->buffer_release (chunk->data, chunk->user_data);
    g_free (chunk);
    stream->cur_buffer = NULL;
    stream->cur_buffer_consumed = 0;

    /* Every chunk of an unbounded stream starts a PES packet of its own. */
    if (stream->cur_pes_payload_size == 0) {
      stream->state = TSMUX_STREAM_STATE_HEADER;
      stream->pes_bytes_written = 0;
    }
  }
}

/* Fills buf with exactly len bytes, header included, or returns FALSE. Ask for no more than
   tsmux_stream_bytes_avail reports. */
gboolean
tsmux_stream_get_data (TsStream * stream, guint8 * buf, guint len)
{
  guint payload_avail;

  g_return_val_if_fail (stream != NULL, FALSE);
  g_return_val_if_fail (buf != NULL, FALSE);

  if (stream->state == TSMUX_STREAM_STATE_HEADER) {
    guint pes_hdr_length = tsmux_stream_pes_header_length (stream);

    /* A header is not split over two calls. Nothing has been changed yet, so the stream is as
       before when this fails. */
    if (len < pes_hdr_length)
      return FALSE;

    tsmux_stream_write_pes_header (stream, buf);
    len -= pes_hdr_length;
    buf += pes_hdr_length;
    stream->state = TSMUX_STREAM_STATE_PACKET;
  }

  if (stream->cur_pes_payload_size != 0)
    payload_avail = stream->cur_pes_payload_size - stream->pes_bytes_written;
  else
    payload_avail = stream->bytes_avail;
  if (len > MIN (payload_avail, stream->bytes_avail))
    return FALSE;

  stream->pes_bytes_written += len;
  /* A bounded packet ends by byte count, whatever the chunk borders. An unbounded one is ended by
     tsmux_stream_consume when its chunk runs out. */
  if (stream->cur_pes_payload_size != 0 &&
      stream->pes_bytes_written == stream->cur_pes_payload_size) {
    GST_LOG ("Finished PES packet");
    stream->state = TSMUX_STREAM_STATE_HEADER;
    stream->pes_bytes_written = 0;
  }

  while (len > 0) {
    guint32 avail;
    guint cur_len;

    if (stream->cur_buffer == NULL) {
      if (stream->buffers == NULL)
        return FALSE;
      stream->cur_buffer = stream->buffers->data;
      stream->cur_buffer_consumed = 0;
    }

    avail = stream->cur_buffer->size - stream->cur_buffer_consumed;
    cur_len = MIN (avail, len);
    if (cur_len > 0) {
      memcpy (buf, stream->cur_buffer->data + stream->cur_buffer_consumed,
          cur_len);
      buf += cur_len;
      len -= cur_len;
    }
    /* Called for 0 bytes too: an empty chunk is dropped this way, where skipping the call would
       leave the loop stuck on it. */
    tsmux_stream_consume (stream, cur_len);
  }

  return TRUE;
}

/* A 33-bit time stamp in the five-byte layout with marker bits; values
 * outside 0..2^33-1 (a DTS before zero) wrap as the clock does. */
static guint8 *
write_ts (guint8 * data, guint8 id, gint64 ts)
{
  guint64 v = ((guint64) ts) & G_GUINT64_CONSTANT (0x1FFFFFFFF);

  /* The 33 bits are split 3, 15 and 15, each group followed by a marker bit, with id in the top
     four bits. For id 2 and a stamp of 90000 the bytes are 21 00 05 BF 21 in hex. */
  data[0] = (id << 4) | ((v >> 29) & 0x0E) | 0x01;
  data[1] = (v >> 22) & 0xFF;
  data[2] = ((v >> 14) & 0xFE) | 0x01;
  data[3] = (v >> 7) & 0xFF;
  data[4] = ((v << 1) & 0xFE) | 0x01;

  return data + 5;
}

static void
tsmux_stream_write_pes_header (TsStream * stream, guint8 * data)
{
  guint hdr_len = tsmux_stream_pes_header_length (stream);
  guint8 *orig_data = data;
  guint16 length_to_write;

  data[0] = 0x00;
  data[1] = 0x00;
  data[2] = 0x01;
  data[3] = stream->id;
  data += 4;

  /* The field counts what follows its own two bytes, hence the 6 taken off: a 14-byte header and
     1000 bytes of payload give 1008. Zero stands for an unbounded packet. */
  if (stream->cur_pes_payload_size != 0)
    length_to_write = hdr_len + stream->cur_pes_payload_size - 6;
  else
    length_to_write = 0;
  tsmux_put_uint16_be (data, length_to_write);
  data += 2;

  if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_FULL_HEADER) {
    guint8 flags;

    /* '10' marker, original_or_copy set */
    flags = 0x81;
    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_DATA_ALIGNMENT)
      flags |= 0x04;
    *data++ = flags;

    flags = 0;
    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS)
      flags |= 0xC0;
    else if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS)
      flags |= 0x80;
    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_EXT_STREAMID)
      flags |= 0x01;
    *data++ = flags;

    /* Nine bytes come before the optional fields, and the byte written next counts only those
       fields and the stuffing: 10 for PTS and DTS alone. */
    g_return_if_fail (hdr_len >= 9);
    *data++ = (guint8) (hdr_len - 9);

    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS_DTS) {
      /* The prefix tells the stamps apart: 3 for a PTS that a DTS follows, 1 for that DTS, and 2
         below for a PTS on its own. */
      data = write_ts (data, 0x3, stream->pts);
      data = write_ts (data, 0x1, stream->dts);
    } else if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_WRITE_PTS) {
      data = write_ts (data, 0x2, stream->pts);
    }

    if (stream->pi.flags & TSMUX_PACKET_FLAG_PES_EXT_STREAMID) {
      /* PES_extension_flag_2 only, then a one-byte extension field */
      *data++ = 0x0F;
      *data++ = 0x81;
      *data++ = stream->id_extended;
    }

    if (stream->pi.pes_header_length) {
      /* Stuffing brings the header to its fixed size. With a length of 36 and only a PTS, 5 bytes
         are used and 31 are filled. */
      while (data < orig_data + 9 + stream->pi.pes_header_length)
        *data++ = 0xFF;
    }
  }
}

static void
add_registration (GstMpegtsPMTStream * pmt_stream, const gchar * format,
    guint8 * extra, gsize extra_len)
{
  GstMpegtsDescriptor *descriptor =
      gst_mpegts_descriptor_from_registration (format, extra, extra_len);

  if (descriptor)
    g_ptr_array_add (pmt_stream->descriptors, descriptor);
}

/* The rate is told by the top three bits; the low five are the same in every result. Any rate not
   listed, zero included, gives 0xE8. */
static guint8
ac3_sample_rate_byte (gint rate)
{
  switch (rate) {
    case 48000:
      return 0x08;
    case 44100:
      return 0x28;
    case 32000:
      return 0x48;
    default:
      return 0xE8;
  }
}

static guint8
ac3_bit_rate_byte (gint bitrate)
{
  static const gint rates[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
    192, 224, 256, 320, 384, 448, 512, 576, 640
  };
  guint i;

  /* The code is the position in the table, shifted left by two: 128 is at index 8 and gives 0x20.
     Only exact matches count, and the values are in kbit/s. */
  for (i = 0; i < G_N_ELEMENTS (rates); i++) {
    if (rates[i] == bitrate)
      return (guint8) (i << 2);
  }
  return 0xC8;
}

static guint8
ac3_channel_byte (gint channels)
{
  switch (channels) {
    case 1:
      return 0x02;
    case 2:
      return 0x04;
    case 3:
      return 0x14;
    case 4:
      return 0x16;
    case 5:
      return 0x18;
    /* Reached for six channels and more, and also for a count that was left at zero. */
    default:
      return 0x1A;
  }
}

/* Appends the descriptors for this stream to the PMT entry. Types without a case add none, and
   neither does a descriptor that could not be created. */
void
tsmux_stream_get_es_descrs (TsStream * stream, GstMpegtsPMTStream * pmt_stream)
{
  g_return_if_fail (stream != NULL);
  g_return_if_fail (pmt_stream != NULL);

  switch (stream->stream_type) {
    case TSMUX_ST_VIDEO_H264:{
      guint8 extra[] = { 0xFF, 0x1B, 0x44, 0x3F };

      add_registration (pmt_stream, "HDMV", extra, sizeof (extra));
      break;
    }
    case TSMUX_ST_PS_AUDIO_AC3:{
      guint8 extra[6];

      extra[0] = 0x81;
      extra[1] = 0x04;
      /* Audio fields left at zero still give a complete descriptor, with the fallback bytes 0xE8,
         0xC8 and 0x1A. */
      extra[2] = ac3_sample_rate_byte (stream->audio_sampling);
      extra[3] = ac3_bit_rate_byte (stream->audio_bitrate);
      extra[4] = ac3_channel_byte (stream->audio_channels);
      extra[5] = 0x00;
      add_registration (pmt_stream, "AC-3", extra, sizeof (extra));
      break;
    }
    case TSMUX_ST_VIDEO_DIRAC:
      add_registration (pmt_stream, "drac", NULL, 0);
      break;
    case TSMUX_ST_PRIVATE_DATA:
    case TSMUX_ST_PS_DVB_SUBPICTURE:
      if (stream->is_dvb_sub) {
        GstMpegtsDescriptor *descriptor;

        GST_DEBUG ("Stream language %s", stream->language);
        descriptor = gst_mpegts_descriptor_from_dvb_subtitling
            (stream->language, 0x10, 0x0001, 0x0152);
        if (descriptor)
          g_ptr_array_add (pmt_stream->descriptors, descriptor);
      }
      break;
    default:
      break;
  }
}

/* Uses are counted rather than flagged, so a stream that carries the PCR for two programs remains
   a PCR stream when one lets go. Each call needs one matching tsmux_stream_pcr_unref. */
void
tsmux_stream_pcr_ref (TsStream * stream)
{
  g_return_if_fail (stream != NULL);

  stream->pcr_ref++;
}

void
tsmux_stream_pcr_unref (TsStream * stream)
{
  g_return_if_fail (stream != NULL);

  stream->pcr_ref--;
}

gboolean
tsmux_stream_is_pcr (TsStream * stream)
{
  g_return_val_if_fail (stream != NULL, FALSE);

  return stream->pcr_ref > 0;
}

/* The PTS of the stamped chunk last read from, or of a chunk that arrived while the queue was
   empty; TSMUX_TS_NONE if that chunk had no stamp. */
gint64
tsmux_stream_get_pts (TsStream * stream)
{
  g_return_val_if_fail (stream != NULL, TSMUX_TS_NONE);

  return stream->last_pts;
}

gint64
tsmux_stream_get_first_known_pts (TsStream * stream)
{
  GList *cur;

  g_return_val_if_fail (stream != NULL, TSMUX_TS_NONE);

  if (TSMUX_TS_IS_VALID (stream->last_pts))
    return stream->last_pts;

  /* Nothing stamped has been reached yet, so the earliest queued stamp is used, in queue order and
     not by smallest value. */
  for (cur = stream->buffers; cur; cur = cur->next) {
    TsStreamChunk *chunk = cur->data;

    if (TSMUX_TS_IS_VALID (chunk->pts))
      return chunk->pts;
  }
  return TSMUX_TS_NONE;
}

/* Follows the DTS, shifted by the fixed first offset so that it starts level with the first PTS. A
   chunk with PTS 9000 and offset 3000 gives 6000 + 3000 = 9000; a next one with PTS 18000 and
   offset 9000 gives 9000 + 3000 = 12000, so reordered frames do not disturb it. */
gint64
tsmux_stream_get_clock_time (TsStream * stream)
{
  GList *cur;
  gint64 dts = TSMUX_TS_NONE;

  g_return_val_if_fail (stream != NULL, TSMUX_TS_NONE);

  if (TSMUX_TS_IS_VALID (stream->last_dts))
    dts = stream->last_dts;
  /* The queue is searched only while no DTS is known, and the first stamped chunk ends the search. */
  for (cur = stream->buffers; cur && !TSMUX_TS_IS_VALID (dts); cur = cur->next) {
    TsStreamChunk *chunk = cur->data;

    if (TSMUX_TS_IS_VALID (chunk->pts))
      dts = chunk_dts (chunk);
  }
  if (!TSMUX_TS_IS_VALID (dts))
    return TSMUX_TS_NONE;
  return TSMUX_TS_IS_VALID (stream->clock_offset) ? dts + stream->clock_offset : dts;
}
