/* Output stage of "mpegtsmux2": receives the core's packets, keeps PAT and
 * PMT as stream headers, marks key units, stamps M2TS arrival times and
 * pushes the packets in aligned groups. In TS mode the core writes the
 * packets straight into the next output buffer (a block); M2TS packets wait
 * for their arrival times one buffer each.
 */
#include "mpegtsmux.h"

#include <string.h>

/* Takes finished 188-byte packets from the core and turns them into timed, flagged output buffers.
   In TS mode mpegtsmux_packet_space() hands out the end of the block, the core fills it, and
   mpegtsmux_packet_done() counts it and notes changes of PTS or key-unit flag in block_marks. In
   M2TS mode a packet goes through new_packet_cb() to new_packet_m2ts(), which can hold it in one
   adapter until a PCR gives it a time and then moves it to out_adapter. mpegtsmux_push_packets()
   sends whole units downstream from either store. Both paths share last_ts, is_delta and the
   stream header list. */
#define GST_CAT_DEFAULT mpegtsmux_debug

/* The 30-bit arrival time of an M2TS packet; copy-permission bits zero. */
#define M2TS_TIME_MASK 0x3FFFFFFF

/* Sends the sticky events in the order GStreamer requires: stream-start, caps, segment. It has to
   run before the first buffer is pushed, and m2ts_mode must be settled by then because the caps
   announce the packet size. */
void
mpegtsdemux_prepare_srcpad (MpegTsMux * mux)
{
  GstSegment seg;
  GstCaps *caps;
  gchar s_id[32];

  g_snprintf (s_id, sizeof (s_id), "mpegtsmux-%08x", g_random_int ());
  gst_pad_push_event (mux->srcpad, gst_event_new_stream_start (s_id));

  caps = gst_caps_new_simple ("video/mpegts",
      "systemstream", G_TYPE_BOOLEAN, TRUE,
      "packetsize", G_TYPE_INT,
      (mux->m2ts_mode ? TSMUX_M2TS_PACKET_LENGTH : TSMUX_PACKET_LENGTH), NULL);
  gst_pad_set_caps (mux->srcpad, caps);
  gst_caps_unref (caps);

  gst_segment_init (&seg, GST_FORMAT_TIME);
  if (!gst_pad_push_event (mux->srcpad, gst_event_new_segment (&seg)))
    GST_WARNING_OBJECT (mux, "New segment event was not handled downstream");
}

/* The core asserts that it gets exactly one transport packet of room, so in M2TS mode the buffer
   is allocated with 192 bytes and then narrowed to the last 188. */
void
alloc_packet_cb (GstBuffer ** buf, void *user_data)
{
  MpegTsMux *mux = (MpegTsMux *) user_data;

  if (mux->m2ts_mode) {
    /* the M2TS header goes in front later without moving the packet */
    *buf = gst_buffer_new_allocate (NULL, TSMUX_M2TS_PACKET_LENGTH, NULL);
    gst_buffer_resize (*buf, TSMUX_M2TS_PACKET_LENGTH - TSMUX_PACKET_LENGTH,
        TSMUX_PACKET_LENGTH);
  } else {
    *buf = gst_buffer_new_allocate (NULL, TSMUX_PACKET_LENGTH, NULL);
  }
}

/* Puts four zero bytes in front of a packet, taking over the buffer and returning it. A buffer
   from alloc_packet_cb() still has those bytes hidden before its data. */
static GstBuffer *
grow_to_m2ts (GstBuffer * buf)
{
  static const guint8 zero_header[4] = { 0, 0, 0, 0 };
  const gssize head = TSMUX_M2TS_PACKET_LENGTH - TSMUX_PACKET_LENGTH;
  GstMemory *mem;
  gsize offset = 0;

  mem = gst_buffer_peek_memory (buf, 0);
  gst_memory_get_sizes (mem, &offset, NULL);

  /* Only a single writable memory with at least four bytes before its data can be widened
     backwards; the negative offset exposes those bytes and the size becomes 192. */
  if (gst_buffer_n_memory (buf) == 1 && offset >= (gsize) head
      && gst_memory_is_writable (mem)) {
    gst_buffer_resize (buf, -head, TSMUX_M2TS_PACKET_LENGTH);
  } else {
    /* section packets are built by the core from shared pieces */
    gst_buffer_prepend_memory (buf, gst_allocator_alloc (NULL, head, NULL));
  }
  gst_buffer_fill (buf, 0, zero_header, sizeof (zero_header));
  return buf;
}

static void
mpegtsmux_set_header_on_caps (MpegTsMux * mux)
{
  GstCaps *caps;
  GstStructure *structure;
  GValue array = G_VALUE_INIT;
  GList *walk;

  caps = gst_pad_get_current_caps (mux->srcpad);
  if (caps == NULL)
    return;
  /* The pad's current caps are shared, so the change is made on a writable copy that is then set
     again. */
  caps = gst_caps_make_writable (caps);
  structure = gst_caps_get_structure (caps, 0);

  g_value_init (&array, GST_TYPE_ARRAY);
  for (walk = mux->streamheader; walk; walk = walk->next) {
    GValue value = G_VALUE_INIT;

    g_value_init (&value, GST_TYPE_BUFFER);
    gst_value_set_buffer (&value, GST_BUFFER_CAST (walk->data));
    gst_value_array_append_value (&array, &value);
    g_value_unset (&value);
  }
  gst_structure_set_value (structure, "streamheader", &array);
  g_value_unset (&array);

  gst_pad_set_caps (mux->srcpad, caps);
  gst_caps_unref (caps);
}

/* Whether a packet (its first three bytes) is one of the stream headers: a
 * PAT or PMT written before the first other packet. That first other packet
 * puts the headers into the caps. */
static gboolean
is_stream_header (MpegTsMux * mux, const guint8 * packet)
{
  guint16 pid;

  if (mux->streamheader_sent)
    return FALSE;

  /* The PID is the low 13 bits of bytes 1 and 2; the mask drops the flags above it. Bytes 0x40
     0x00 give 0x4000 & 0x1FFF = 0, a PAT. */
  pid = tsmux_get_uint16_be (packet + 1) & 0x1FFF;
  if (pid == 0x00 || (pid >= TSMUX_START_PMT_PID && pid < TSMUX_START_ES_PID))
    return TRUE;

  /* As long as no header has been collected, other packets leave streamheader_sent unset, so
     tables that come later can still become headers. */
  if (mux->streamheader) {
    mpegtsmux_set_header_on_caps (mux);
    mux->streamheader_sent = TRUE;
  }
  return FALSE;
}

/* Every packet is a delta unit but the first after a key unit was queued. */
static gboolean
next_packet_is_delta (MpegTsMux * mux)
{
  if (mux->is_delta) {
    GST_LOG_OBJECT (mux, "marking as delta unit");
    return TRUE;
  }

  GST_DEBUG_OBJECT (mux, "marking as non-delta unit");
  /* The key-unit mark is used up here, so this must be called exactly once for each packet. */
  mux->is_delta = TRUE;
  return FALSE;
}

/* The core's write callback for packets held in buffers; it owns buf on every path. In M2TS mode
   new_pcr decides whether the packet waits or releases those already waiting. */
gboolean
new_packet_cb (GstBuffer * buf, void *user_data, gint64 new_pcr)
{
  MpegTsMux *mux = (MpegTsMux *) user_data;
  /* Starts out as a null packet's first bytes, so that a buffer too short to be read is not taken
     for a PAT. */
  guint8 hdr[3] = { TSMUX_SYNC_BYTE, 0x1F, 0xFF };

  if (!mux->m2ts_mode) {
    /* a packet the core built as a buffer goes into the block as well */
    guint8 *space = mpegtsmux_packet_space (mux);

    if (space)
      gst_buffer_extract (buf, 0, space, TSMUX_PACKET_LENGTH);
    gst_buffer_unref (buf);
    return space ? mpegtsmux_packet_done (mux, new_pcr) : FALSE;
  }

  buf = grow_to_m2ts (buf);
  GST_BUFFER_PTS (buf) = mux->last_ts;

  if (!mux->streamheader_sent) {
    /* The packet proper starts at byte 4, behind the arrival-time header added above. */
    gst_buffer_extract (buf, 4, hdr, sizeof (hdr));
    if (is_stream_header (mux, hdr)) {
      /* A deep copy, because the arrival time is written into the original later on. */
      GstBuffer *copy = gst_buffer_copy_deep (buf);

      GST_BUFFER_FLAG_SET (copy, GST_BUFFER_FLAG_HEADER);
      mux->streamheader = g_list_append (mux->streamheader, copy);
    }
  }

  if (next_packet_is_delta (mux))
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  else
    GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DELTA_UNIT);

  new_packet_m2ts (mux, buf, new_pcr);
  return TRUE;
}

/* Makes room for size more bytes in the block, which is made for the
 * collected buffer's packets at once: growing it copies. */
static gboolean
block_reserve (MpegTsMux * mux, gsize size)
{
  GstBuffer *grown;
  GstMapInfo map;
  gsize capacity;

  if (mux->block && mux->block_used + size <= mux->block_map.size)
    return TRUE;

  /* The new size covers the hint or the request, whichever is larger, and at least doubles an
     existing block so that repeated growth stays rare. A full block of 1880 bytes that needs 188
     more with a hint of 564 would get 2444, which doubling raises to 3760. */
  capacity = mux->block_used + MAX (size, mux->block_hint);
  if (mux->block)
    capacity = MAX (capacity, 2 * mux->block_map.size);

  /* The old block stays in place until the new one is mapped, so a failure here loses no packets. */
  grown = gst_buffer_new_allocate (NULL, capacity, NULL);
  if (grown == NULL)
    return FALSE;
  if (!gst_buffer_map (grown, &map, GST_MAP_WRITE)) {
    gst_buffer_unref (grown);
    return FALSE;
  }

  if (mux->block) {
    GST_DEBUG_OBJECT (mux, "growing the output block to %" G_GSIZE_FORMAT
        " bytes", capacity);
    memcpy (map.data, mux->block_map.data, mux->block_used);
    gst_buffer_unmap (mux->block, &mux->block_map);
    gst_buffer_unref (mux->block);
  }
  mux->block = grown;
  mux->block_map = map;
  return TRUE;
}

/* Returns room for one packet without counting it: until mpegtsmux_packet_done() is called, the
   next call returns the same position. The pointer is good only until the block grows or is
   pushed. */
guint8 *
mpegtsmux_packet_space (void *user_data)
{
  MpegTsMux *mux = (MpegTsMux *) user_data;

  if (!block_reserve (mux, TSMUX_PACKET_LENGTH))
    return NULL;
  return mux->block_map.data + mux->block_used;
}

/* Counts the packet just written at the end of the block. In TS mode the PCR needs no further
   handling, so new_pcr is only logged. */
gboolean
mpegtsmux_packet_done (void *user_data, gint64 new_pcr)
{
  MpegTsMux *mux = (MpegTsMux *) user_data;
  const guint8 *packet = mux->block_map.data + mux->block_used;
  GArray *marks = mux->block_marks;
  MpegTsMuxBlockMark mark;

  GST_LOG_OBJECT (mux, "collecting packet size %d with new_pcr=%"
      G_GINT64_FORMAT, TSMUX_PACKET_LENGTH, new_pcr);

  if (!mux->streamheader_sent && is_stream_header (mux, packet)) {
    GstBuffer *copy = gst_buffer_new_memdup (packet, TSMUX_PACKET_LENGTH);

    GST_BUFFER_PTS (copy) = mux->last_ts;
    GST_BUFFER_FLAG_SET (copy, GST_BUFFER_FLAG_HEADER);
    mux->streamheader = g_list_append (mux->streamheader, copy);
  }

  mark.offset = mux->block_used;
  mark.pts = mux->last_ts;
  mark.delta = next_packet_is_delta (mux);
  /* A mark is added only where something changes. Three packets with one PTS, the first of them a
     key unit, give marks at 0 (delta FALSE) and 188 (delta TRUE) and none for the third. */
  if (marks->len == 0
      || g_array_index (marks, MpegTsMuxBlockMark, marks->len - 1).pts !=
      mark.pts
      || g_array_index (marks, MpegTsMuxBlockMark, marks->len - 1).delta !=
      mark.delta)
    g_array_append_val (marks, mark);

  mux->block_used += TSMUX_PACKET_LENGTH;
  return TRUE;
}

/* Drops the block with its unpushed packets and marks. It can be called with no block or mark
   array present. */
void
mpegtsmux_clear_block (MpegTsMux * mux)
{
  if (mux->block) {
    gst_buffer_unmap (mux->block, &mux->block_map);
    gst_buffer_unref (mux->block);
    mux->block = NULL;
  }
  mux->block_used = 0;
  if (mux->block_marks)
    g_array_set_size (mux->block_marks, 0);
}

static void
write_m2ts_header (GstBuffer ** buf, guint64 arrival_time)
{
  guint8 header[4];

  /* Arrival times count the same 27 MHz ticks as the PCR; cut to 30 bits they wrap about every
     39.8 seconds. */
  tsmux_put_uint32_be (header, (guint32) (arrival_time & M2TS_TIME_MASK));
  *buf = gst_buffer_make_writable (*buf);
  gst_buffer_fill (*buf, 0, header, sizeof (header));
}

/* Gives the time of the packet at a byte offset in the adapter by assuming a constant byte rate
   around the last PCR. With a rate of 192000 ticks per 1920 bytes, a packet 384 bytes after
   previous_offset gets previous_pcr + 38400. */
static guint64
interpolate_pcr (MpegTsMux * mux, gint64 offset)
{
  guint64 distance;

  /* Without a usable rate the packets share the last PCR as their time. */
  if (mux->pcr_rate_num <= 0 || mux->pcr_rate_den <= 0)
    return mux->previous_pcr;

  /* The scaling function takes unsigned values, so offsets before the PCR packet are measured the
     other way round and subtracted. */
  if (offset >= mux->previous_offset) {
    distance = gst_util_uint64_scale (offset - mux->previous_offset,
        mux->pcr_rate_num, mux->pcr_rate_den);
    return mux->previous_pcr + distance;
  }

  distance = gst_util_uint64_scale (mux->previous_offset - offset,
      mux->pcr_rate_num, mux->pcr_rate_den);
  return mux->previous_pcr - distance;
}

/* Packets without a PCR wait in the adapter until the next PCR shows how fast bytes went by; then
   all of them are timed and passed on, followed by the PCR packet itself. A NULL buf adds no
   packet and only releases the waiting ones, at the last known rate unless new_pcr is positive. */
void
new_packet_m2ts (MpegTsMux * mux, GstBuffer * buf, gint64 new_pcr)
{
  gint64 chunk_bytes;

  GST_LOG_OBJECT (mux, "Have buffer %p with new_pcr=%" G_GINT64_FORMAT,
      buf, new_pcr);

  chunk_bytes = gst_adapter_available (mux->adapter);

  if (buf != NULL && new_pcr < 0) {
    GST_LOG_OBJECT (mux, "Accumulating non-PCR packet");
    gst_adapter_push (mux->adapter, buf);
    return;
  }

  if (buf != NULL && mux->previous_pcr == -1 && chunk_bytes > 0) {
    /* the packets before the first PCR are timed once a second one is known */
    mux->previous_pcr = new_pcr;
    /* The PCR packet joins the queue, and its own position becomes the reference point: packets
       before it will be timed backwards from it. */
    mux->previous_offset = chunk_bytes;
    gst_adapter_push (mux->adapter, buf);
    return;
  }

  if (chunk_bytes > 0 && new_pcr != mux->previous_pcr) {
    gint64 offset = 0;

    GST_LOG_OBJECT (mux, "Processing pending packets; previous pcr %"
        G_GINT64_FORMAT ", previous offset %d, current pcr %" G_GINT64_FORMAT
        ", current offset %d", mux->previous_pcr, (gint) mux->previous_offset,
        new_pcr, (gint) chunk_bytes);

    /* Keeps the divisor of the rate above zero. */
    g_assert (chunk_bytes > mux->previous_offset);

    /* Ticks per byte between the two PCR packets. If nine packets wait (1728 bytes) and
       previous_offset is -192, the PCR difference is spread over 1920 bytes. */
    if (new_pcr > 0) {
      mux->pcr_rate_num = new_pcr - mux->previous_pcr;
      mux->pcr_rate_den = chunk_bytes - mux->previous_offset;
    }

    while (offset < chunk_bytes) {
      GstBuffer *out;
      GstClockTime pts;

      /* Read before the packet is taken, since taking it moves the adapter on to the next packet's
         PTS. */
      pts = gst_adapter_prev_pts (mux->adapter, NULL);
      out = gst_adapter_take_buffer (mux->adapter, TSMUX_M2TS_PACKET_LENGTH);
      if (out == NULL)
        break;
      write_m2ts_header (&out, interpolate_pcr (mux, offset));
      GST_BUFFER_PTS (out) = pts;
      mpegtsmux_collect_packet (mux, out);
      offset += TSMUX_M2TS_PACKET_LENGTH;
    }
  }

  if (buf == NULL)
    return;

  write_m2ts_header (&buf, (guint64) new_pcr);
  mpegtsmux_collect_packet (mux, buf);

  if (new_pcr != mux->previous_pcr) {
    mux->previous_pcr = new_pcr;
    /* This PCR packet has already left, so it lies one packet before the adapter's next first
       byte. The packet at offset 0 is then timed 192 bytes after it. */
    mux->previous_offset = -TSMUX_M2TS_PACKET_LENGTH;
  }
}

void
mpegtsmux_collect_packet (MpegTsMux * mux, GstBuffer * buf)
{
  GST_LOG_OBJECT (mux, "collecting packet size %" G_GSIZE_FORMAT,
      gst_buffer_get_size (buf));
  gst_adapter_push (mux->out_adapter, buf);
}

/* Whether the packet at the adapter's head starts a key unit. */
static gboolean
head_is_delta (GstAdapter * adapter)
{
  /* Asking for one byte is enough to see the flags of the head buffer without removing anything.
     TRUE means a delta unit, and an empty adapter also gives TRUE. */
  GstBuffer *head = gst_adapter_get_buffer (adapter, 1);
  gboolean delta = TRUE;

  if (head) {
    delta = GST_BUFFER_FLAG_IS_SET (head, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_buffer_unref (head);
  }
  return delta;
}

static void
set_output_meta (GstBuffer * buf, GstClockTime pts, gboolean delta)
{
  GST_BUFFER_PTS (buf) = pts;
  GST_BUFFER_DTS (buf) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buf) = GST_CLOCK_TIME_NONE;
  if (delta)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  else
    GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
}

/* Pushes the block's first size bytes as one buffer with the PTS and
 * key-unit flag of its first packet; the rest starts the next block. */
static GstFlowReturn
push_block (MpegTsMux * mux, gsize size)
{
  GArray *marks = mux->block_marks;
  MpegTsMuxBlockMark first = g_array_index (marks, MpegTsMuxBlockMark, 0);
  GstBuffer *buf = mux->block;
  GstMapInfo map = mux->block_map;
  gsize rest = mux->block_used - size;
  guint kept;

  /* The block is detached first, so that block_reserve() allocates a fresh one for the rest
     instead of growing this one. */
  mux->block = NULL;
  mux->block_used = 0;
  if (rest > 0) {
    if (!block_reserve (mux, rest)) {
      gst_buffer_unmap (buf, &map);
      gst_buffer_unref (buf);
      /* Nothing is pushed in this case: both the block and its remainder are dropped, and the
         marks must go with them. */
      g_array_set_size (marks, 0);
      GST_ELEMENT_ERROR (mux, RESOURCE, FAILED, (NULL),
          ("Could not allocate %" G_GSIZE_FORMAT " bytes for the packets "
              "after an aligned buffer", rest));
      return GST_FLOW_ERROR;
    }
    memcpy (mux->block_map.data, map.data + size, rest);
    mux->block_used = rest;
  }
  gst_buffer_unmap (buf, &map);

  /* the mark of the first packet kept moves to offset 0 */
  for (kept = 0; kept + 1 < marks->len
      && g_array_index (marks, MpegTsMuxBlockMark, kept + 1).offset <= size;
      kept++);
  if (rest == 0) {
    g_array_set_size (marks, 0);
  } else {
    guint i;

    /* With marks at 0, 1128 and 1504 and a size of 1316, the mark at 1128 still describes the
       first packet kept. It moves to 0, and 1504 becomes 188. */
    g_array_remove_range (marks, 0, kept);
    for (i = 0; i < marks->len; i++) {
      MpegTsMuxBlockMark *mark = &g_array_index (marks, MpegTsMuxBlockMark, i);
      mark->offset = mark->offset > size ? mark->offset - size : 0;
    }
  }

  /* The block may have been allocated larger than what was filled, so the unused end and the
     copied rest are cut off. */
  gst_buffer_set_size (buf, size);
  set_output_meta (buf, first.pts, first.delta);
  return gst_pad_push (mux->srcpad, buf);
}

/* Null packets (PID 0x1FFF, payload only, counter 0) from data on. */
static void
write_null_packets (guint8 * data, gsize count, gboolean m2ts,
    guint32 last_header)
{
  guint32 header = last_header;

  for (; count > 0; count--) {
    if (m2ts) {
      /* One tick more for each packet keeps arrival times rising, and the mask wraps them within
         30 bits. */
      header = (header + 1) & M2TS_TIME_MASK;
      tsmux_put_uint32_be (data, header);
      data += 4;
    }
    data[0] = TSMUX_SYNC_BYTE;
    data[1] = 0x1F;
    data[2] = 0xFF;
    data[3] = 0x10;
    memset (data + 4, 0, TSMUX_PAYLOAD_LENGTH);
    data += TSMUX_PACKET_LENGTH;
  }
}

/* Pads the block's remainder of av bytes with null packets to a whole unit
 * and pushes it. */
static GstFlowReturn
push_padded_block (MpegTsMux * mux, gsize av, gsize unit)
{
  /* With a unit of 1316 bytes and 376 in the block, (1316 - 376) / 188 gives 5 null packets. */
  gsize dummy = (unit - av) / TSMUX_PACKET_LENGTH;

  if (!block_reserve (mux, unit - av)) {
    GST_ELEMENT_ERROR (mux, RESOURCE, FAILED, (NULL),
        ("Could not allocate %" G_GSIZE_FORMAT " bytes for the last "
            "aligned buffer", unit));
    return GST_FLOW_ERROR;
  }
  GST_DEBUG_OBJECT (mux, "adding %" G_GSIZE_FORMAT " null packets", dummy);
  /* The data pointer is read only after the reserve, which may have moved the block. */
  write_null_packets (mux->block_map.data + av, dummy, FALSE, 0);
  mux->block_used = unit;
  return push_block (mux, unit);
}

static GstFlowReturn
push_m2ts_packets (MpegTsMux * mux, gsize size)
{
  /* PTS and flag belong to the first packet and have to be read before it is taken out. */
  GstClockTime pts = gst_adapter_prev_pts (mux->out_adapter, NULL);
  gboolean delta = head_is_delta (mux->out_adapter);
  GstBuffer *buf;

  buf = gst_adapter_take_buffer (mux->out_adapter, size);
  buf = gst_buffer_make_writable (buf);
  set_output_meta (buf, pts, delta);
  return gst_pad_push (mux->srcpad, buf);
}

/* Pads the remainder of av bytes in the adapter with null packets, each
 * timed one tick after the packet before it, to a whole unit and pushes it. */
static GstFlowReturn
push_padded_m2ts_packets (MpegTsMux * mux, gsize av, gsize unit)
{
  GstClockTime pts = gst_adapter_prev_pts (mux->out_adapter, NULL);
  gboolean delta = head_is_delta (mux->out_adapter);
  gsize dummy = (unit - av) / TSMUX_M2TS_PACKET_LENGTH;
  GstBuffer *buf;
  GstMapInfo map;

  buf = gst_buffer_new_allocate (NULL, unit, NULL);
  if (buf == NULL || !gst_buffer_map (buf, &map, GST_MAP_WRITE)) {
    if (buf)
      gst_buffer_unref (buf);
    GST_ELEMENT_ERROR (mux, RESOURCE, FAILED, (NULL),
        ("Could not allocate %" G_GSIZE_FORMAT " bytes for the last "
            "aligned buffer", unit));
    return GST_FLOW_ERROR;
  }

  /* The packets are copied into one new buffer before the adapter is cleared; a failed allocation
     above leaves them in the adapter. */
  gst_adapter_copy (mux->out_adapter, map.data, 0, av);
  gst_adapter_clear (mux->out_adapter);

  GST_DEBUG_OBJECT (mux, "adding %" G_GSIZE_FORMAT " null packets", dummy);
  write_null_packets (map.data + av, dummy, TRUE,
      tsmux_get_uint32_be (map.data + av - TSMUX_M2TS_PACKET_LENGTH));

  gst_buffer_unmap (buf, &map);
  set_output_meta (buf, pts, delta);
  return gst_pad_push (mux->srcpad, buf);
}

/* Pushes as many whole units as are available in one buffer. With force, what remains is padded to
   a full unit, as at the end of the stream; otherwise it waits for more packets. At an alignment
   of 7 in TS mode, 10 packets (1880 bytes) push 1316 bytes, and forcing pads the other 564 with 4
   null packets. */
GstFlowReturn
mpegtsmux_push_packets (MpegTsMux * mux, gboolean force)
{
  GstFlowReturn ret = GST_FLOW_OK;
  gboolean m2ts = mux->m2ts_mode;
  gint align = mux->alignment;
  gsize packet_size;
  gsize av;
  gsize unit;

  if (m2ts) {
    packet_size = TSMUX_M2TS_PACKET_LENGTH;
    /* A negative alignment picks the mode's default: units of 32 packets (6144 bytes) for M2TS, no
       alignment for TS. */
    if (align < 0)
      align = 32;
    av = gst_adapter_available (mux->out_adapter);
  } else {
    packet_size = TSMUX_PACKET_LENGTH;
    if (align < 0)
      align = 0;
    av = mux->block_used;
  }

  GST_LOG_OBJECT (mux, "align %d, av %d", align, (gint) av);

  if (av == 0)
    return GST_FLOW_OK;

  /* Without alignment the unit is everything available, so nothing is ever left over to pad. */
  unit = align == 0 ? av : (gsize) align * packet_size;
  GST_LOG_OBJECT (mux, "aligning to %" G_GSIZE_FORMAT " bytes", unit);

  if (av >= unit) {
    gsize size = (av / unit) * unit;

    GST_LOG_OBJECT (mux, "pushing %" G_GSIZE_FORMAT " aligned bytes", size);
    ret = m2ts ? push_m2ts_packets (mux, size) : push_block (mux, size);
    /* Read again, as the push has taken bytes away; what is left is less than one unit. */
    av = m2ts ? gst_adapter_available (mux->out_adapter) : mux->block_used;
  }

  if (force && av > 0 && ret == GST_FLOW_OK) {
    GST_DEBUG_OBJECT (mux, "handling %" G_GSIZE_FORMAT " leftover bytes", av);
    ret = m2ts ? push_padded_m2ts_packets (mux, av, unit) :
        push_padded_block (mux, av, unit);
  }

  mux->last_flow_ret = ret;
  return ret;
}
