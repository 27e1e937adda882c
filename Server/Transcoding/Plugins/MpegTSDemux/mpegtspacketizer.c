/* The transport-stream packetizer: packet size discovery, packet cutting with
 * resynchronisation, PSI section reassembly with version tracking, PCR
 * observation (clock-skew estimation for live input, first and last PCR per
 * PCR PID for files) and the conversions built on them.
 */
#include "mpegtspacketizer.h"
#include "mpegtsbytes.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC (mpegts_packetizer_debug);
#define GST_CAT_DEFAULT mpegts_packetizer_debug

/* Packet size discovery looks at four packets of the largest size. */
#define DISCOVERY_BYTES (4 * MPEGTS_MAX_PACKETSIZE)

/* Skew estimation: a PCR drop of more than this is a reset, not jitter. */
#define PCR_RESET_THRESHOLD (15 * GST_SECOND)
/* In nanoseconds, about 47722 s: roughly half of the 95443.7 s after which a 33-bit 90 kHz PCR
   base starts again at 0. A drop at least this large is taken for that restart, a smaller one for
   a reset or jitter. */
#define PCR_WRAP_THRESHOLD G_GUINT64_CONSTANT (47721858849963)
#define SKEW_RESET_THRESHOLD GST_SECOND
/* The window stops filling once the sender's clock has advanced this far since the base, or
   earlier when the window array is full. Its size stays fixed from then on. */
#define SKEW_FILL_TIME (2 * GST_SECOND)

/* A PTS this far below the first PCR has wrapped. */
#define PTS_WRAP_MARGIN (10 * GST_SECOND)

/* G_DEFINE_TYPE_WITH_CODE registers its first argument as the GType name, which can be registered
   only once per process. These aliases give the type a name of its own while the code keeps using
   the plain struct names; the macro also needs the matching Class alias. */
typedef MpegTSPacketizer2 PelloroMpegTSPacketizer2;
typedef MpegTSPacketizer2Class PelloroMpegTSPacketizer2Class;

static void mpegts_packetizer_dispose (GObject * object);
static void mpegts_packetizer_finalize (GObject * object);

#define _do_init \
  GST_DEBUG_CATEGORY_INIT (mpegts_packetizer_debug, "mpegtspacketizer", 0, \
      "MPEG transport stream parser");

G_DEFINE_TYPE_WITH_CODE (PelloroMpegTSPacketizer2, mpegts_packetizer,
    G_TYPE_OBJECT, _do_init);

static void
mpegts_packetizer_class_init (MpegTSPacketizer2Class * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->dispose = mpegts_packetizer_dispose;
  gobject_class->finalize = mpegts_packetizer_finalize;
}

/* The value -1 in refoffset means that no reference was set, and mpegts_packetizer_offset_to_ts
   answers GST_CLOCK_TIME_NONE until there is one. While empty is TRUE, the next pushed buffer
   decides the starting offset. */
static void
mpegts_packetizer_init (MpegTSPacketizer2 * packetizer)
{
  packetizer->adapter = gst_adapter_new ();
  packetizer->streams = g_new0 (MpegTSPacketizerStream *, MPEGTS_MAX_PID + 1);
  packetizer->disposed = FALSE;
  packetizer->packet_size = 0;
  packetizer->offset = 0;
  packetizer->empty = TRUE;
  packetizer->calculate_skew = FALSE;
  packetizer->calculate_offset = FALSE;
  packetizer->available = 0;
  packetizer->map_data = NULL;
  packetizer->map_offset = 0;
  packetizer->map_size = 0;
  packetizer->refoffset = -1;
  packetizer->nb_seen_offsets = 0;
  packetizer->last_in_time = GST_CLOCK_TIME_NONE;
  memset (packetizer->pcrtablelut, PCR_TRACK_NONE,
      sizeof (packetizer->pcrtablelut));
  memset (packetizer->observations, 0, sizeof (packetizer->observations));
  packetizer->lastobsid = 0;
  packetizer->pcr_tracks_exhausted = FALSE;
}

/* --- PCR tracks */

static MpegTSPCR *
mpegts_pcr_new (guint16 pid)
{
  /* Zeroed memory is not enough here: 0 is a valid time, PCR and offset, so each field that can be
     unknown gets its own "none" value. window_filling starts TRUE because the skew filter first
     has to gather observations. */
  MpegTSPCR *pcr = g_new0 (MpegTSPCR, 1);

  pcr->pid = pid;
  pcr->base_time = GST_CLOCK_TIME_NONE;
  pcr->base_pcrtime = GST_CLOCK_TIME_NONE;
  pcr->prev_out_time = GST_CLOCK_TIME_NONE;
  pcr->prev_in_time = GST_CLOCK_TIME_NONE;
  pcr->last_pcrtime = GST_CLOCK_TIME_NONE;
  pcr->window_pos = 0;
  pcr->window_size = 0;
  pcr->window_filling = TRUE;
  pcr->window_min = 0;
  pcr->skew = 0;
  pcr->prev_send_diff = GST_CLOCK_STIME_NONE;
  pcr->pcroffset = 0;
  pcr->first_offset = -1;
  pcr->first_pcr = -1;
  pcr->first_pcr_ts = GST_CLOCK_TIME_NONE;
  pcr->last_offset = -1;
  pcr->last_pcr = -1;
  pcr->last_pcr_ts = GST_CLOCK_TIME_NONE;
  return pcr;
}

/* The track of a PCR PID, made on first use; NULL once every track index is
 * taken (index 0xFF doubles as "none"). */
static MpegTSPCR *
get_pcr_table (MpegTSPacketizer2 * packetizer, guint16 pid)
{
  guint8 index;
  MpegTSPCR *pcr;

  /* pcrtablelut and the streams array are indexed by PID, so anything above 13 bits has to be
     turned away before the lookup. */
  if (G_UNLIKELY (pid > MPEGTS_MAX_PID))
    return NULL;

  index = packetizer->pcrtablelut[pid];
  if (G_LIKELY (index != PCR_TRACK_NONE))
    return packetizer->observations[index];

  /* The conversions look tracks up through this function too, so asking about a PID without any
     PCR also uses up an index. The flag limits the warning to one, as PCRs for such a PID may keep
     coming. */
  if (G_UNLIKELY (packetizer->lastobsid >= MAX_PCR_OBS_CHANNELS)) {
    if (!packetizer->pcr_tracks_exhausted) {
      GST_WARNING ("No PCR track left for PID 0x%04x, its PCRs are ignored",
          pid);
      packetizer->pcr_tracks_exhausted = TRUE;
    }
    return NULL;
  }

  pcr = mpegts_pcr_new (pid);
  packetizer->observations[packetizer->lastobsid] = pcr;
  packetizer->pcrtablelut[pid] = packetizer->lastobsid;
  packetizer->lastobsid++;
  return pcr;
}

/* Frees the tracks and makes every PID unknown again. Indexes are handed out from 0 upwards
   without gaps, so the first lastobsid entries are exactly the ones in use; a MpegTSPCR pointer
   kept across this call is dangling. */
static void
flush_observations (MpegTSPacketizer2 * packetizer)
{
  gint i;

  for (i = 0; i < packetizer->lastobsid; i++) {
    g_free (packetizer->observations[i]);
    packetizer->observations[i] = NULL;
  }
  memset (packetizer->pcrtablelut, PCR_TRACK_NONE,
      sizeof (packetizer->pcrtablelut));
  packetizer->lastobsid = 0;
}

/* --- Section streams */

static MpegTSPacketizerStream *
mpegts_packetizer_stream_new (guint16 pid)
{
  MpegTSPacketizerStream *stream = g_new0 (MpegTSPacketizerStream, 1);

  stream->pid = pid;
  /* A real continuity counter is 0 to 15, so 255 can mark that no section is in progress.
     mpegts_packetizer_push_section relies on this to tell a waiting stream from one in the middle
     of a section. */
  stream->continuity_counter = 255;
  stream->table_id = 255;
  stream->subtables = NULL;
  return stream;
}

/* Abandons the section in progress but keeps the subtables, so versions and section numbers
   already delivered stay known and their repeats are still skipped. */
static void
mpegts_packetizer_clear_section (MpegTSPacketizerStream * stream)
{
  stream->continuity_counter = 255;
  stream->section_length = 0;
  stream->section_offset = 0;
  stream->table_id = 255;
  g_free (stream->section_data);
  stream->section_data = NULL;
}

static void
mpegts_packetizer_stream_free (MpegTSPacketizerStream * stream)
{
  mpegts_packetizer_clear_section (stream);
  g_slist_free_full (stream->subtables, g_free);
  g_free (stream);
}

static void
free_streams (MpegTSPacketizer2 * packetizer)
{
  gint i;

  for (i = 0; i <= MPEGTS_MAX_PID; i++) {
    if (packetizer->streams[i]) {
      mpegts_packetizer_stream_free (packetizer->streams[i]);
      packetizer->streams[i] = NULL;
    }
  }
}

/* Forgets the PID's subtables along with any partial section, so a table that was already
   delivered on this PID is delivered again when it next appears. A PID without a stream is
   ignored. */
void
mpegts_packetizer_remove_stream (MpegTSPacketizer2 * packetizer, guint16 pid)
{
  MpegTSPacketizerStream *stream;

  if (pid > MPEGTS_MAX_PID)
    return;
  stream = packetizer->streams[pid];
  if (stream) {
    GST_INFO ("Removing stream for PID %d", pid);
    mpegts_packetizer_stream_free (stream);
    packetizer->streams[pid] = NULL;
  }
}

/* --- Life cycle and resets */

/* Gives the mapping back, dropping the bytes already read from it. */
static void
drop_mapping (MpegTSPacketizer2 * packetizer)
{
  if (packetizer->map_data) {
    /* The mapping has to be released before the adapter may drop bytes under it. The available
       count is not touched, because whoever advanced map_offset has already subtracted the same
       bytes from it. */
    gst_adapter_unmap (packetizer->adapter);
    gst_adapter_flush (packetizer->adapter, packetizer->map_offset);
  }
  packetizer->map_data = NULL;
  packetizer->map_offset = 0;
  packetizer->map_size = 0;
}

/* Unlike drop_mapping this discards the unread bytes as well, so nothing is flushed by map_offset.
   Setting empty makes the next push take its offset from the buffer again, which is what lets
   reading resume somewhere else in a file. */
static void
reset_input (MpegTSPacketizer2 * packetizer)
{
  if (packetizer->map_data)
    gst_adapter_unmap (packetizer->adapter);
  packetizer->map_data = NULL;
  packetizer->map_offset = 0;
  packetizer->map_size = 0;
  gst_adapter_clear (packetizer->adapter);
  packetizer->offset = 0;
  packetizer->empty = TRUE;
  packetizer->available = 0;
  packetizer->last_in_time = GST_CLOCK_TIME_NONE;
}

static void
mpegts_packetizer_dispose (GObject * object)
{
  MpegTSPacketizer2 *packetizer = GST_MPEGTS_PACKETIZER (object);

  /* GObject may run dispose more than once, and free_streams and reset_input would then work on a
     NULL array and a NULL adapter. The flag lets the release happen a single time. */
  if (!packetizer->disposed) {
    packetizer->disposed = TRUE;
    packetizer->packet_size = 0;
    free_streams (packetizer);
    g_free (packetizer->streams);
    packetizer->streams = NULL;
    reset_input (packetizer);
    g_object_unref (packetizer->adapter);
    packetizer->adapter = NULL;
    flush_observations (packetizer);
  }

  G_OBJECT_CLASS (mpegts_packetizer_parent_class)->dispose (object);
}

static void
mpegts_packetizer_finalize (GObject * object)
{
  G_OBJECT_CLASS (mpegts_packetizer_parent_class)->finalize (object);
}

MpegTSPacketizer2 *
mpegts_packetizer_new (void)
{
  return g_object_new (GST_TYPE_MPEGTS_PACKETIZER, NULL);
}

/* Forgets the packet size and all section history, so the size is discovered anew and every table
   is delivered again. The PCR tracks stay. */
void
mpegts_packetizer_clear (MpegTSPacketizer2 * packetizer)
{
  packetizer->packet_size = 0;
  free_streams (packetizer);
  reset_input (packetizer);
}

/* Drops buffered input and partial sections but keeps the packet size and the subtables, so known
   tables are not repeated after a seek. Only a hard flush also forgets the PCR tracks, and with
   them the clock base and the first and last PCR that the conversions need. */
void
mpegts_packetizer_flush (MpegTSPacketizer2 * packetizer, gboolean hard)
{
  gint i;

  GST_DEBUG ("Flushing (hard: %d)", hard);
  for (i = 0; i <= MPEGTS_MAX_PID; i++) {
    if (packetizer->streams[i])
      mpegts_packetizer_clear_section (packetizer->streams[i]);
  }
  reset_input (packetizer);
  if (hard)
    flush_observations (packetizer);
}

/* --- Input */

void
mpegts_packetizer_push (MpegTSPacketizer2 * packetizer, GstBuffer * buffer)
{
  /* Only the first buffer after a reset sets the offset; from then on it advances by the bytes
     consumed. Input that jumps to another position therefore needs a flush or clear before the
     push. */
  if (G_UNLIKELY (packetizer->empty)) {
    packetizer->empty = FALSE;
    /* Input without offsets (a live source, an application) counts from 0. */
    packetizer->offset = GST_BUFFER_OFFSET_IS_VALID (buffer) ?
        GST_BUFFER_OFFSET (buffer) : 0;
    GST_DEBUG ("Starting at offset %" G_GUINT64_FORMAT, packetizer->offset);
  }

  /* Packets left unread when the caller stopped early are read from the
   * same place once the new bytes are in. */
  if (packetizer->map_data)
    drop_mapping (packetizer);

  GST_LOG ("Pushing %" G_GSIZE_FORMAT " byte from offset %" G_GUINT64_FORMAT,
      gst_buffer_get_size (buffer), GST_BUFFER_OFFSET (buffer));
  /* The adapter takes over the buffer in the last line, so size and timestamp have to be read
     before it. A buffer without a PTS leaves last_in_time at the previous value, which then also
     stands for the arrival of its PCRs. */
  packetizer->available += gst_buffer_get_size (buffer);
  if (GST_BUFFER_PTS_IS_VALID (buffer))
    packetizer->last_in_time = GST_BUFFER_PTS (buffer);
  gst_adapter_push (packetizer->adapter, buffer);
}

/* Searches the buffered bytes for four sync bytes at equal distance and stores the distance as
   packet_size. Until DISCOVERY_BYTES are buffered it answers FALSE, so input shorter than that
   yields no packets at all. Once a size is found it stays until mpegts_packetizer_clear. */
gboolean
mpegts_try_discover_packet_size (MpegTSPacketizer2 * packetizer)
{
  static const guint16 sizes[] = {
    MPEGTS_NORMAL_PACKETSIZE, MPEGTS_M2TS_PACKETSIZE,
    MPEGTS_DVB_ASI_PACKETSIZE, MPEGTS_ATSC_PACKETSIZE
  };
  guint8 head[DISCOVERY_BYTES];
  guint i, pos;
  gint sync;

  if (packetizer->packet_size)
    return TRUE;

  while (packetizer->available >= DISCOVERY_BYTES) {
    /* The bytes are copied, not mapped, so the adapter can be flushed below without a mapping to
       release. With pos below MPEGTS_MAX_PACKETSIZE and no size above it, pos + 3 * size stays
       inside head. */
    gst_adapter_copy (packetizer->adapter, head, 0, DISCOVERY_BYTES);

    for (pos = 0; pos < MPEGTS_MAX_PACKETSIZE; pos++) {
      if (head[pos] == 0x47)
        break;
    }

    if (pos < MPEGTS_MAX_PACKETSIZE) {
      /* Only the first sync byte is examined. */
      for (i = 0; i < G_N_ELEMENTS (sizes); i++) {
        guint size = sizes[i];

        /* With a sync byte at 10 and size 188, for example, the bytes at 198, 386 and 574 must be
           0x47 as well. */
        if (head[pos + size] == 0x47 && head[pos + 2 * size] == 0x47
            && head[pos + 3 * size] == 0x47) {
          packetizer->packet_size = size;
          break;
        }
      }
    }

    if (packetizer->packet_size) {
      sync = (gint) pos;
      /* An M2TS packet has four bytes before its sync byte, and these have to stay in the adapter
         because packets are cut from the prefix on. A sync byte at 14 thus drops 10 bytes; at 4 or
         less nothing is dropped. */
      if (packetizer->packet_size == MPEGTS_M2TS_PACKETSIZE)
        sync -= 4;
      if (sync > 0) {
        gst_adapter_flush (packetizer->adapter, sync);
        packetizer->offset += sync;
        packetizer->available -= sync;
      }
      GST_DEBUG ("Packet size %d, first sync at %d",
          packetizer->packet_size, sync);
      return TRUE;
    }

    GST_DEBUG ("No packet size found, dropping %d bytes",
        MPEGTS_MAX_PACKETSIZE);
    /* The three counts move together: the adapter's content, available and the stream offset have
       to describe the same position, or later packets would report wrong offsets. */
    gst_adapter_flush (packetizer->adapter, MPEGTS_MAX_PACKETSIZE);
    packetizer->available -= MPEGTS_MAX_PACKETSIZE;
    packetizer->offset += MPEGTS_MAX_PACKETSIZE;
  }

  return FALSE;
}

/* Not a pure query: while the packet size is unknown it runs the discovery, which can drop bytes
   and advance the offset. */
gboolean
mpegts_packetizer_has_packets (MpegTSPacketizer2 * packetizer)
{
  if (G_UNLIKELY (!packetizer->packet_size)) {
    if (!mpegts_try_discover_packet_size (packetizer))
      return FALSE;
  }
  return packetizer->available >= packetizer->packet_size;
}

/* --- PCR observation */

/* Estimates the skew between the sender's PCR clock and the receiver's
 * clock (the input buffers' timestamps), filtered over a window of
 * observations. pcrtime is in 27 MHz units, time the last input time. */
static void
calculate_skew (MpegTSPCR * pcr, guint64 pcrtime, GstClockTime time)
{
  GstClockTimeDiff send_diff, recv_diff, delta;
  GstClockTime gstpcrtime, out_time;

  /* pcroffset carries the sum of earlier wraps and resets, so that gstpcrtime goes on rising when
     the raw PCR starts again lower. */
  gstpcrtime = PCRTIME_TO_GSTTIME (pcrtime) + pcr->pcroffset;

  if (G_UNLIKELY (!GST_CLOCK_TIME_IS_VALID (pcr->base_time))) {
    pcr->base_time = time;
    pcr->prev_out_time = GST_CLOCK_TIME_NONE;
  }
  if (G_UNLIKELY (!GST_CLOCK_TIME_IS_VALID (pcr->base_pcrtime))) {
    pcr->base_pcrtime = gstpcrtime;
    pcr->prev_send_diff = GST_CLOCK_STIME_NONE;
  }

  if (G_LIKELY (GST_CLOCK_TIME_IS_VALID (pcr->last_pcrtime))
      && gstpcrtime < pcr->last_pcrtime) {
    guint64 drop = pcr->last_pcrtime - gstpcrtime;

    if (drop >= PCR_WRAP_THRESHOLD) {
      GST_WARNING ("PCR wrap");
      /* With a range of about 95443.7 s, a PCR of 1 s after one of 95443 s is a drop of 95442 s.
         Adding the range gives about 95444.7 s, so the sender's time goes on without a step. */
      pcr->pcroffset += PCR_GST_MAX_VALUE;
      gstpcrtime = PCRTIME_TO_GSTTIME (pcrtime) + pcr->pcroffset;
      send_diff = gstpcrtime - pcr->base_pcrtime;
    } else if (drop > PCR_RESET_THRESHOLD) {
      GST_WARNING ("PCR reset");
      /* Chooses the offset so that send_diff becomes equal to the time elapsed at the receiver.
         With base_time 0 s, base_pcrtime 100 s and a PCR of 10 s arriving at 61 s, it grows by 61
         - (10 - 100) = 151 s; gstpcrtime is then 161 s and send_diff 61 s. */
      pcr->pcroffset += (GstClockTimeDiff) (time - pcr->base_time)
          - (GstClockTimeDiff) (gstpcrtime - pcr->base_pcrtime);
      gstpcrtime = PCRTIME_TO_GSTTIME (pcrtime) + pcr->pcroffset;
      send_diff = gstpcrtime - pcr->base_pcrtime;
    } else {
      GST_WARNING ("backward timestamps at server but no timestamps");
      /* A small step back gives no usable distance. Clearing base_time keeps this observation out
         of the filter, makes the input time the output time, and lets the next PCR set base_time
         from its own arrival. */
      send_diff = 0;
      pcr->base_time = GST_CLOCK_TIME_NONE;
    }
  } else {
    send_diff = gstpcrtime - pcr->base_pcrtime;
  }
  pcr->last_pcrtime = gstpcrtime;

  /* PCRs that arrive with the same input time as the one before are left out of the filter. They
     would share one arrival time while the sender's time moves on, which looks like skew but only
     shows how the input was cut into buffers. */
  if (GST_CLOCK_TIME_IS_VALID (pcr->base_time)
      && (!GST_CLOCK_TIME_IS_VALID (pcr->prev_in_time)
          || time != pcr->prev_in_time)) {
    recv_diff = time - pcr->base_time;
    /* Positive when the data took longer to arrive than the sender's clock says, by network delay
       or by a slower sender clock. The filter follows the smallest delta in the window, since
       delay can only add to it. */
    delta = recv_diff - send_diff;

    /* A jump of more than a second is no drift. Both bases move to this observation and the window
       starts over, so send_diff and delta are set to 0 and this observation becomes the first
       entry of the new window. */
    if (ABS (delta - pcr->skew) > SKEW_RESET_THRESHOLD) {
      GST_WARNING ("delta - skew: %" GST_STIME_FORMAT " too big, reset skew",
          GST_STIME_ARGS (delta - pcr->skew));
      pcr->base_time = time;
      pcr->base_pcrtime = gstpcrtime;
      pcr->prev_out_time = GST_CLOCK_TIME_NONE;
      pcr->prev_send_diff = GST_CLOCK_STIME_NONE;
      pcr->window_filling = TRUE;
      pcr->window_pos = 0;
      pcr->window_size = 0;
      pcr->skew = 0;
      pcr->window_min = 0;
      send_diff = 0;
      delta = 0;
    }

    if (G_UNLIKELY (pcr->window_filling)) {
      pcr->window[pcr->window_pos] = delta;
      if (pcr->window_pos == 0 || delta < pcr->window_min)
        pcr->window_min = delta;
      pcr->window_pos++;

      /* window_size becomes the number of entries gathered, so the wrap check below sends
         window_pos back to 0 and from here on each new entry replaces the oldest. */
      if (send_diff >= SKEW_FILL_TIME || pcr->window_pos >= MAX_WINDOW) {
        pcr->window_size = pcr->window_pos;
        pcr->skew = pcr->window_min;
        pcr->window_filling = FALSE;
      } else {
        gint64 perc_time = send_diff * 100 / SKEW_FILL_TIME;
        gint64 perc_window = (gint64) pcr->window_pos * 100 / MAX_WINDOW;
        gint64 perc = MAX (perc_time, perc_window);

        /* The minimum counts by the square of the filling degree, so the first few observations
           hardly move the skew. At 1 s of the 2 s (50 percent, the window being no fuller), a
           minimum of -8 ms and a skew of 0 give -8 * 2500 / 10000 = -2 ms. */
        pcr->skew = (pcr->window_min * perc * perc
            + (10000 - perc * perc) * pcr->skew) / 10000;
        /* One more than the position, so the wrap check below does not send window_pos back to 0
           while the window is still filling. */
        pcr->window_size = pcr->window_pos + 1;
      }
    } else {
      gint64 old = pcr->window[pcr->window_pos];

      pcr->window[pcr->window_pos] = delta;
      if (delta <= pcr->window_min) {
        pcr->window_min = delta;
      } else if (old == pcr->window_min) {
        /* The minimum has just been overwritten by a larger value, so the window is searched for
           the new one. Finding another entry equal to the old minimum ends the search early, as
           nothing in the window can be smaller. */
        gint64 min = G_MAXINT64;
        guint i;

        for (i = 0; i < pcr->window_size; i++) {
          if (pcr->window[i] == old) {
            min = old;
            break;
          }
          if (pcr->window[i] < min)
            min = pcr->window[i];
        }
        pcr->window_min = min;
      }
      /* Moves the skew by 1/125 of the distance to the minimum at each observation: with a minimum
         of -10 ms and a skew of 0 the result is -0.08 ms. This keeps a single outlier from causing
         a visible step. */
      pcr->skew = (pcr->window_min + 124 * pcr->skew) / 125;
      pcr->window_pos++;
    }
    if (pcr->window_pos >= pcr->window_size)
      pcr->window_pos = 0;
  }

  if (GST_CLOCK_TIME_IS_VALID (pcr->base_time)) {
    GstClockTimeDiff out = (GstClockTimeDiff) pcr->base_time + send_diff;

    /* GstClockTime is unsigned, so a sum below zero has to be caught before the addition or it
       would turn into a huge time. */
    if (pcr->skew < 0 && out < -pcr->skew)
      out_time = 0;
    else
      out_time = out + pcr->skew;

    if (GST_CLOCK_TIME_IS_VALID (pcr->prev_out_time)
        && GST_CLOCK_STIME_IS_VALID (pcr->prev_send_diff)) {
      /* The output must move in the same direction as the sender's time. When a change of skew
         outweighs the step between two PCRs, or the PCR did not move at all, the previous output
         time is used again. */
      if ((out_time < pcr->prev_out_time && send_diff > pcr->prev_send_diff)
          || (out_time > pcr->prev_out_time
              && send_diff < pcr->prev_send_diff)
          || send_diff == pcr->prev_send_diff) {
        GST_DEBUG ("backwards timestamps, using previous time");
        out_time = pcr->prev_out_time;
      }
    }
  } else {
    out_time = time;
  }

  pcr->prev_out_time = out_time;
  pcr->prev_in_time = time;
  pcr->prev_send_diff = send_diff;

  GST_LOG ("PID 0x%04x pcr %" GST_TIME_FORMAT " in %" GST_TIME_FORMAT
      " out %" GST_TIME_FORMAT " skew %" G_GINT64_FORMAT, pcr->pid,
      GST_TIME_ARGS (gstpcrtime), GST_TIME_ARGS (time),
      GST_TIME_ARGS (out_time), pcr->skew);
}

/* Keeps the PCRs with the lowest and the highest offset seen, the two ends of the line on which
   offsets and times are converted. A PCR between them changes nothing: after offsets 1000 and
   5000, one at 3000 is ignored. Going by offset and not by arrival lets a file be read in any
   order, such as start, end, then start again. */
static void
record_pcr (MpegTSPacketizer2 * packetizer, MpegTSPCR * pcrtable,
    guint64 pcr, guint64 offset)
{
  if (!GST_CLOCK_TIME_IS_VALID (pcrtable->first_pcr_ts)
      || offset < pcrtable->first_offset) {
    GST_DEBUG ("PID 0x%04x first PCR %" G_GUINT64_FORMAT " at offset %"
        G_GUINT64_FORMAT, pcrtable->pid, pcr, offset);
    pcrtable->first_pcr = pcr;
    pcrtable->first_pcr_ts = PCRTIME_TO_GSTTIME (pcr);
    pcrtable->first_offset = offset;
    packetizer->nb_seen_offsets++;
  } else if (!GST_CLOCK_TIME_IS_VALID (pcrtable->last_pcr_ts)
      || offset > pcrtable->last_offset) {
    /* A later PCR with a lower value means the counter started again in between. The range is
       added so that last_pcr minus first_pcr stays positive, as the unsigned subtractions in the
       conversions require. */
    if (pcr < pcrtable->first_pcr) {
      GST_DEBUG ("rollover detected");
      pcr += PCR_MAX_VALUE;
    }
    GST_DEBUG ("PID 0x%04x last PCR %" G_GUINT64_FORMAT " at offset %"
        G_GUINT64_FORMAT, pcrtable->pid, pcr, offset);
    pcrtable->last_pcr = pcr;
    pcrtable->last_pcr_ts = PCRTIME_TO_GSTTIME (pcr);
    pcrtable->last_offset = offset;
    packetizer->nb_seen_offsets++;
  }
}

/* Runs while the packet is still being parsed, so a packet's PCR already counts when the caller
   gets to see the packet. The two modes are independent: skew needs an input time, recording needs
   the packet's offset. */
static void
observe_pcr (MpegTSPacketizer2 * packetizer, MpegTSPacketizerPacket * packet)
{
  MpegTSPCR *pcrtable = get_pcr_table (packetizer, packet->pid);

  if (!pcrtable)
    return;
  if (packetizer->calculate_skew
      && GST_CLOCK_TIME_IS_VALID (packetizer->last_in_time))
    calculate_skew (pcrtable, packet->pcr, packetizer->last_in_time);
  if (packetizer->calculate_offset)
    record_pcr (packetizer, pcrtable, packet->pcr, packet->offset);
}

/* --- Packets */

/* packet->data points at the adaptation_field_length byte. */
static gboolean
parse_adaptation_field (MpegTSPacketizer2 * packetizer,
    MpegTSPacketizerPacket * packet)
{
  guint8 *data = packet->data;
  guint8 length, flags;

  length = *data++;
  packet->data = data;
  /* A length of 0 is legal and means a single stuffing byte without even a flags byte; afc_flags
     then keeps the 0 set by parse_packet. */
  if (length == 0)
    return TRUE;

  if (data + length > packet->data_end) {
    GST_DEBUG ("PID 0x%04x adaptation field length %d goes past the packet",
        packet->pid, length);
    return FALSE;
  }
  /* The payload start follows from the length alone. Setting it before the optional fields are
     read keeps it right whatever those fields contain, stuffing included. */
  packet->data = data + length;

  flags = packet->afc_flags = *data++;

  if (flags & MPEGTS_AFC_PCR_FLAG) {
    /* The 33-bit base is the first four bytes plus the top bit of the fifth; the 9-bit extension
       is the fifth byte's lowest bit and the sixth byte, with six reserved bits between them. The
       base ticks at 90 kHz and the extension at 27 MHz, so a base of 90000 and an extension of 150
       give 27000150, just over one second. */
    guint64 base = ((guint64) mpegts_read_uint32_be (data) << 1) | (data[4] >> 7);
    guint16 extension = ((data[4] & 0x01) << 8) | data[5];

    packet->pcr = base * 300 + extension % 300;
    data += 6;
    GST_LOG ("PID 0x%04x PCR %" G_GUINT64_FORMAT " at offset %"
        G_GUINT64_FORMAT, packet->pid, packet->pcr, packet->offset);
    observe_pcr (packetizer, packet);
  }

  if (flags & MPEGTS_AFC_OPCR_FLAG) {
    guint64 base = ((guint64) mpegts_read_uint32_be (data) << 1) | (data[4] >> 7);
    guint16 extension = ((data[4] & 0x01) << 8) | data[5];

    GST_LOG ("PID 0x%04x OPCR %" G_GUINT64_FORMAT, packet->pid,
        base * 300 + extension % 300);
    data += 6;
  }

  if (flags & MPEGTS_AFC_SPLICING_POINT_FLAG) {
    GST_LOG ("PID 0x%04x splice_countdown %d", packet->pid, (gint8) * data);
    data += 1;
  }

  if (flags & MPEGTS_AFC_TRANSPORT_PRIVATE_DATA) {
    guint8 private_length = *data++;

    GST_LOG ("PID 0x%04x %d bytes of transport_private_data", packet->pid,
        private_length);
    data += private_length;
  }

  if (flags & MPEGTS_AFC_EXTENSION_FLAG)
    GST_LOG ("PID 0x%04x has an adaptation field extension", packet->pid);

  return TRUE;
}

static MpegTSPacketizerPacketReturn
parse_packet (MpegTSPacketizer2 * packetizer, MpegTSPacketizerPacket * packet)
{
  guint8 *data = packet->data_start + 1;
  guint8 byte1 = data[0];

  packet->payload = NULL;
  packet->afc_flags = 0;
  packet->pcr = -1;

  /* The PID and the counter byte are not filled in for such a packet, so a caller must not read
     them after PACKET_BAD. */
  if (byte1 & 0x80) {
    GST_DEBUG ("transport error indicator set");
    return PACKET_BAD;
  }
  packet->payload_unit_start_indicator = byte1 & 0x40;
  packet->pid = mpegts_read_uint16_be (data) & MPEGTS_MAX_PID;
  packet->scram_afc_cc = data[2];
  if (FLAGS_SCRAMBLED (packet->scram_afc_cc)) {
    GST_DEBUG ("PID 0x%04x is scrambled", packet->pid);
    return PACKET_BAD;
  }
  packet->data = data + 3;

  /* The adaptation field comes first because parsing it moves packet->data to where the payload
     begins. On a packet without one, packet->data already points there. */
  if (FLAGS_HAS_AFC (packet->scram_afc_cc)
      && !parse_adaptation_field (packetizer, packet))
    return PACKET_BAD;

  if (FLAGS_HAS_PAYLOAD (packet->scram_afc_cc))
    packet->payload = packet->data;

  return PACKET_OK;
}

/* Returns the packet at the current position without consuming it: only the stream offset advances
   here, while map_offset and available wait for mpegts_packetizer_clear_packet. Every PACKET_OK
   and PACKET_BAD has to be followed by that call, otherwise the same packet comes back with a
   wrong offset. */
MpegTSPacketizerPacketReturn
mpegts_packetizer_next_packet (MpegTSPacketizer2 * packetizer,
    MpegTSPacketizerPacket * packet)
{
  guint packet_size;
  gsize prefix;

  if (G_UNLIKELY (!packetizer->packet_size)) {
    if (!mpegts_try_discover_packet_size (packetizer))
      return PACKET_NEED_MORE;
  }
  packet_size = packetizer->packet_size;
  prefix = packet_size == MPEGTS_M2TS_PACKETSIZE ? 4 : 0;

  while (packetizer->available >= packet_size) {
    gsize sync_pos, p;
    gboolean found = FALSE;

    if (packetizer->map_data == NULL) {
      /* Everything buffered is mapped at once and the mapping is kept between calls, so the
         adapter has to join buffers once per batch and not once per packet. */
      packetizer->map_size = packetizer->available;
      packetizer->map_data = (guint8 *) gst_adapter_map (packetizer->adapter,
          packetizer->map_size);
      packetizer->map_offset = 0;
      if (G_UNLIKELY (!packetizer->map_data)) {
        packetizer->map_size = 0;
        return PACKET_NEED_MORE;
      }
    }

    sync_pos = packetizer->map_offset + prefix;
    if (G_LIKELY (packetizer->map_data[sync_pos] == 0x47)) {
      /* These pointers lead into the mapping and end with it. They must not be used after
         mpegts_packetizer_clear_packet, a push or a flush, each of which can release it. */
      packet->data_start = packetizer->map_data + sync_pos;
      packet->data_end = packet->data_start + MPEGTS_NORMAL_PACKETSIZE;
      /* The offset has to be in place before parse_packet, which records it together with the
         packet's PCR. For M2TS it is the offset of the four-byte prefix, not of the sync byte. */
      packet->offset = packetizer->offset;
      packetizer->offset += packet_size;
      return parse_packet (packetizer, packet);
    }

    /* Lost sync: the next place with three sync bytes a packet apart. */
    for (p = sync_pos; p + 2 * packet_size < packetizer->map_size; p++) {
      if (packetizer->map_data[p] == 0x47
          && packetizer->map_data[p + packet_size] == 0x47
          && packetizer->map_data[p + 2 * packet_size] == 0x47) {
        found = TRUE;
        break;
      }
    }
    {
      /* Without a match p stops where a third sync byte would lie past the mapping, so two packet
         sizes plus the prefix are kept. With 1000 bytes mapped and size 188, p ends at 624 and 376
         bytes remain for the next attempt. If fewer were mapped, p has not moved and nothing is
         skipped. */
      gsize skip = p - prefix - packetizer->map_offset;

      GST_DEBUG ("Lost sync, skipping %" G_GSIZE_FORMAT " bytes", skip);
      packetizer->available -= skip;
      packetizer->map_offset += skip;
      packetizer->offset += skip;
    }
    if (!found) {
      /* No three sync bytes can be confirmed yet: the rest waits for the
       * next push. */
      drop_mapping (packetizer);
      return PACKET_NEED_MORE;
    }
    if (packetizer->available < packet_size)
      drop_mapping (packetizer);
  }

  return PACKET_NEED_MORE;
}

/* Consumes the packet last returned by mpegts_packetizer_next_packet. Once less than a whole
   packet is left, the mapping is given back and the remainder stays in the adapter to be joined
   with the next push. */
void
mpegts_packetizer_clear_packet (MpegTSPacketizer2 * packetizer,
    G_GNUC_UNUSED MpegTSPacketizerPacket * packet)
{
  guint packet_size = packetizer->packet_size;

  if (packetizer->map_data) {
    packetizer->map_offset += packet_size;
    packetizer->available -= packet_size;
    if (packetizer->available < packet_size)
      drop_mapping (packetizer);
  }
}

/* Steps over a packet for callers that only want its side effects, such as the observation of its
   PCR. A PACKET_BAD is consumed as well, so a loop over this function moves on past damaged
   packets. */
MpegTSPacketizerPacketReturn
mpegts_packetizer_process_next_packet (MpegTSPacketizer2 * packetizer)
{
  MpegTSPacketizerPacket packet;
  MpegTSPacketizerPacketReturn ret;

  ret = mpegts_packetizer_next_packet (packetizer, &packet);
  if (ret != PACKET_NEED_MORE)
    mpegts_packetizer_clear_packet (packetizer, &packet);
  return ret;
}

/* --- Sections */

static MpegTSPacketizerStreamSubtable *
find_subtable (MpegTSPacketizerStream * stream, guint8 table_id,
    guint16 subtable_extension)
{
  GSList *item;

  for (item = stream->subtables; item; item = item->next) {
    MpegTSPacketizerStreamSubtable *subtable = item->data;

    if (subtable->table_id == table_id
        && subtable->subtable_extension == subtable_extension)
      return subtable;
  }
  return NULL;
}

static gboolean
seen_section (MpegTSPacketizerStreamSubtable * subtable, guint8 number)
{
  /* One bit per section number, so the 256 possible numbers fit in 32 bytes; number 10 is bit 2 of
     byte 1. */
  return (subtable->seen_section[number / 8] & (1 << (number % 8))) != 0;
}

static void
mark_section_seen (MpegTSPacketizerStreamSubtable * subtable, guint8 number)
{
  subtable->seen_section[number / 8] |= (1 << (number % 8));
}

/* Hands the completed section in progress to the MPEG-TS library. */
static GstMpegtsSection *
complete_section (MpegTSPacketizerStream * stream)
{
  MpegTSPacketizerStreamSubtable *subtable;
  GstMpegtsSection *section;

  subtable = find_subtable (stream, stream->table_id,
      stream->subtable_extension);
  if (!subtable) {
    subtable = g_new0 (MpegTSPacketizerStreamSubtable, 1);
    subtable->table_id = stream->table_id;
    subtable->subtable_extension = stream->subtable_extension;
    subtable->version_number = stream->version_number;
    subtable->last_section_number = stream->last_section_number;
    stream->subtables = g_slist_prepend (stream->subtables, subtable);
  } else if (subtable->version_number != stream->version_number) {
    subtable->version_number = stream->version_number;
    subtable->last_section_number = stream->last_section_number;
    memset (subtable->seen_section, 0, sizeof (subtable->seen_section));
  }

  GST_LOG ("PID 0x%04x complete section table_id 0x%02x length %d",
      stream->pid, stream->table_id, stream->section_length);
  section = gst_mpegts_section_new (stream->pid, stream->section_data,
      stream->section_length);
  /* gst_mpegts_section_new has taken over the buffer. The pointer must be cleared before
     mpegts_packetizer_clear_section runs, which would free it a second time. */
  stream->section_data = NULL;
  if (section) {
    /* Only an accepted section is marked, so one the library rejected, for example a damaged one,
       gets another chance at its next repetition. */
    mark_section_seen (subtable, stream->section_number);
    section->offset = stream->offset;
  } else {
    GST_DEBUG ("PID 0x%04x section rejected", stream->pid);
  }
  mpegts_packetizer_clear_section (stream);
  return section;
}

/* The first section of a packet is returned directly and further ones go to the list in stream
   order, so the common case of one section needs no list. A NULL section is skipped, which lets
   callers pass on a rejected one unchecked. */
static void
add_section (GstMpegtsSection * section, GstMpegtsSection ** first,
    GList ** others)
{
  if (!section)
    return;
  if (*first == NULL)
    *first = section;
  else
    *others = g_list_append (*others, section);
}

/* Appends what the packet holds of the section in progress; TRUE when the
 * section is then complete. */
static gboolean
append_to_section (MpegTSPacketizerStream * stream, guint8 ** data,
    guint8 * data_end, guint8 continuity)
{
  gsize left = data_end - *data;
  gsize wanted = stream->section_length - stream->section_offset;
  gsize count = MIN (left, wanted);

  /* Copies no more than the section still lacks and moves the caller's data pointer behind it, so
     that what follows can be read as the next section or as stuffing. */
  memcpy (stream->section_data + stream->section_offset, *data, count);
  stream->section_offset += count;
  *data += count;
  stream->continuity_counter = continuity;
  return stream->section_offset >= stream->section_length;
}

/* Returns the first section completed by this packet and appends further ones to others. It first
   finishes the section in progress, if the packet continues it, and then reads new sections from
   section_start until the data ends, stuffing begins or a section goes on in the next packet. The
   caller has to set the list to NULL or a valid list beforehand and clears the packet itself. */
GstMpegtsSection *
mpegts_packetizer_push_section (MpegTSPacketizer2 * packetizer,
    MpegTSPacketizerPacket * packet, GList ** others)
{
  MpegTSPacketizerStream *stream;
  GstMpegtsSection *first = NULL;
  guint8 *data, *data_end;
  guint8 continuity;
  guint8 pointer = 0;
  gboolean unit_start;

  if (packet->payload == NULL)
    return NULL;

  data = packet->payload;
  data_end = packet->data_end;
  unit_start = packet->payload_unit_start_indicator != 0;
  continuity = FLAGS_CONTINUITY_COUNTER (packet->scram_afc_cc);

  stream = packetizer->streams[packet->pid];
  if (stream == NULL) {
    /* Without a unit start there is no way to tell where in a section the packet lies, so no state
       is created for the PID yet. */
    if (!unit_start) {
      GST_LOG ("PID 0x%04x waiting for a section start", packet->pid);
      return NULL;
    }
    stream = mpegts_packetizer_stream_new (packet->pid);
    packetizer->streams[packet->pid] = stream;
  }

  if (unit_start) {
    if (data >= data_end)
      goto drop;
    /* The pointer_field gives the number of bytes before the first section that starts in this
       packet; those bytes are the tail of the previous section. */
    pointer = *data++;
    if (data + pointer > data_end) {
      GST_DEBUG ("PID 0x%04x pointer_field %d goes past the packet",
          packet->pid, pointer);
      goto drop;
    }
    /* The new section starts right away, so a section still in progress can get no more data and
       is given up. */
    if (pointer == 0) {
      mpegts_packetizer_clear_section (stream);
      goto section_start;
    }
  }

  /* The counter has four bits, so 0 correctly follows 15. */
  if (stream->continuity_counter != 255
      && ((stream->continuity_counter + 1) & 0x0F) == continuity) {
    if (!append_to_section (stream, &data, data_end, continuity))
      return NULL;
    add_section (complete_section (stream), &first, others);
    if (data_end - data < 8 || *data == 0xFF)
      return first;
    goto section_start;
  }

  /* Any other counter, a repeated one included, ends the section in progress, because a gap or a
     doubled part would corrupt it. A packet that starts a unit is still of use: the pointer skips
     the foreign tail and reading begins at its new section. */
  if (stream->continuity_counter != 255) {
    GST_WARNING ("PID 0x%04x section discontinuity (%d vs %d)", packet->pid,
        stream->continuity_counter, continuity);
    mpegts_packetizer_clear_section (stream);
  }
  if (!unit_start)
    return NULL;
  data += pointer;

section_start:
  while (data < data_end) {
    guint8 table_id;
    gboolean long_syntax;
    guint section_length;
    guint16 extension = 0;
    guint8 version = 0, number = 0, last_number = 0;
    MpegTSPacketizerStreamSubtable *subtable;

    if (data_end - data < 3) {
      GST_DEBUG ("PID 0x%04x section header cut by the packet end",
          packet->pid);
      break;
    }
    table_id = data[0];
    long_syntax = (data[1] & 0x80) != 0;
    /* The 12-bit length counts from behind itself, so the three header bytes are added: 0xB0 0x0D
       gives 13 + 3 = 16 bytes in all. */
    section_length = (mpegts_read_uint16_be (data + 1) & 0x0FFF) + 3;

    /* A short section that ends inside the packet carries no version or number to compare, so it
       is delivered each time it appears. The library takes over the data it is given, hence the
       copy out of the mapping. */
    if (!long_syntax && section_length < (gsize) (data_end - data)) {
      GstMpegtsSection *section = gst_mpegts_section_new (packet->pid,
          g_memdup2 (data, section_length), section_length);

      if (section)
        section->offset = packet->offset;
      add_section (section, &first, others);
      data += section_length;
      if (data < data_end && *data != 0xFF)
        continue;
      break;
    }

    if (long_syntax) {
      if (data_end - data < 8) {
        GST_DEBUG ("PID 0x%04x section header cut by the packet end",
            packet->pid);
        break;
      }
      /* The current_next_indicator is 0 for a table announced for later. It must not replace the
         valid one, so the rest of the packet is left unread. */
      if ((data[5] & 0x01) == 0) {
        GST_LOG ("PID 0x%04x section does not apply", packet->pid);
        break;
      }
      extension = mpegts_read_uint16_be (data + 3);
      /* The version is five bits above the lowest one: 0xC3 means version 1, applicable now. */
      version = (data[5] >> 1) & 0x1F;
      number = data[6];
      last_number = data[7];
    }

    subtable = find_subtable (stream, table_id, extension);
    if (subtable && subtable->version_number == version
        && subtable->last_section_number == last_number
        && seen_section (subtable, number)) {
      GST_LOG ("PID 0x%04x table_id 0x%02x section %d already seen",
          packet->pid, table_id, number);
      /* The section may go on in later packets, so the step is limited to this one. Those packets
         are then ignored, because the continuity counter is still 255 and they start no unit. */
      data += MIN ((gsize) section_length, (gsize) (data_end - data));
      if (data < data_end && *data != 0xFF)
        continue;
      break;
    }

    if (number > last_number) {
      GST_WARNING ("PID 0x%04x corrupted packet (section_number:%d > "
          "last_section_number:%d)", packet->pid, number, last_number);
      break;
    }

    /* From here the stream describes the section in progress. These values have to outlive the
       packet, since complete_section may only run several packets later and finds the subtable by
       them. */
    stream->table_id = table_id;
    stream->section_length = section_length;
    stream->version_number = version;
    stream->subtable_extension = extension;
    stream->section_number = number;
    stream->last_section_number = last_number;
    stream->offset = packet->offset;
    g_free (stream->section_data);
    stream->section_data = g_malloc (section_length);
    stream->section_offset = 0;

    /* The section goes on in the next packet; its state stays in the stream. Sections completed
       earlier in this packet are still returned. */
    if (!append_to_section (stream, &data, data_end, continuity))
      return first;
    add_section (complete_section (stream), &first, others);
    if (data_end - data < 8 || *data == 0xFF)
      break;
  }
  return first;

drop:
  mpegts_packetizer_clear_section (stream);
  return NULL;
}

/* --- Conversions */

guint
mpegts_packetizer_get_seen_pcr (MpegTSPacketizer2 * packetizer)
{
  return packetizer->nb_seen_offsets;
}

/* Converts a byte offset to the time since the reference offset, assuming a constant byte rate
   between the first and the last PCR. If 270000000 PCR units (10 s) lie over 10000000 bytes, an
   offset 5000000 bytes past the reference gives 5 s. Without a reference or without two PCRs at
   different offsets the answer is GST_CLOCK_TIME_NONE. */
GstClockTime
mpegts_packetizer_offset_to_ts (MpegTSPacketizer2 * packetizer,
    guint64 offset, guint16 pid)
{
  MpegTSPCR *pcrtable;
  guint64 pcr;

  if (!packetizer->calculate_offset || packetizer->refoffset == (guint64) - 1
      || offset < packetizer->refoffset)
    return GST_CLOCK_TIME_NONE;

  pcrtable = get_pcr_table (packetizer, pid);
  if (!pcrtable || !GST_CLOCK_TIME_IS_VALID (pcrtable->first_pcr_ts)
      || !GST_CLOCK_TIME_IS_VALID (pcrtable->last_pcr_ts)
      || pcrtable->last_offset <= pcrtable->first_offset)
    return GST_CLOCK_TIME_NONE;

  pcr = gst_util_uint64_scale (offset - packetizer->refoffset,
      pcrtable->last_pcr - pcrtable->first_pcr,
      pcrtable->last_offset - pcrtable->first_offset);
  return PCRTIME_TO_GSTTIME (pcr);
}

/* Scales a time by the average byte rate between the first and the last PCR. The result is an
   estimate for streams of varying rate, and -1 when there is nothing to scale by, so callers have
   to check for it before seeking. */
guint64
mpegts_packetizer_ts_to_offset (MpegTSPacketizer2 * packetizer,
    GstClockTime ts, guint16 pid)
{
  MpegTSPCR *pcrtable;
  guint64 offset;

  if (!packetizer->calculate_offset || !GST_CLOCK_TIME_IS_VALID (ts))
    return -1;

  pcrtable = get_pcr_table (packetizer, pid);
  /* Both ends are needed for the slope; one PCR gives no rate. */
  if (!pcrtable || !GST_CLOCK_TIME_IS_VALID (pcrtable->first_pcr_ts)
      || !GST_CLOCK_TIME_IS_VALID (pcrtable->last_pcr_ts)
      || pcrtable->last_pcr <= pcrtable->first_pcr)
    return -1;

  offset = gst_util_uint64_scale (GSTTIME_TO_PCRTIME (ts),
      pcrtable->last_offset - pcrtable->first_offset,
      pcrtable->last_pcr - pcrtable->first_pcr);
  offset += pcrtable->first_offset;
  if (packetizer->refoffset != (guint64) - 1)
    offset += packetizer->refoffset;
  return offset;
}

GstClockTime
mpegts_packetizer_pts_to_ts (MpegTSPacketizer2 * packetizer,
    GstClockTime pts, guint16 pcr_pid)
{
  MpegTSPCR *pcrtable = get_pcr_table (packetizer, pcr_pid);

  if (pcrtable && packetizer->calculate_skew
      && GST_CLOCK_TIME_IS_VALID (pcrtable->base_time)) {
    /* Puts the PTS on the receiver's clock with the values from calculate_skew. With base_pcrtime
       100 s, base_time 2 s, no pcroffset and a skew of -10 ms, a PTS of 101 s becomes 2.99 s. The
       sum is signed so that a PTS from before the base ends at 0. */
    GstClockTimeDiff res = (GstClockTimeDiff) pts + pcrtable->pcroffset
        + (GstClockTimeDiff) pcrtable->base_time + pcrtable->skew
        - (GstClockTimeDiff) pcrtable->base_pcrtime;

    return res > 0 ? (GstClockTime) res : 0;
  }

  if (pcrtable && packetizer->calculate_offset
      && GST_CLOCK_TIME_IS_VALID (pcrtable->first_pcr_ts)) {
    /* A PTS slightly below the first PCR is normal and must not be taken for a wrap. With the
       first PCR at 100 s, a PTS of 95 s gives 0, whereas one of 85 s is treated as wrapped and
       moved up by the range. */
    if (pts + PTS_WRAP_MARGIN < pcrtable->first_pcr_ts) {
      GST_DEBUG ("PTS wrapped");
      pts += PTS_DTS_MAX_VALUE;
    }
    return pts > pcrtable->first_pcr_ts ? pts - pcrtable->first_pcr_ts : 0;
  }

  GST_WARNING ("Not enough information to calculate proper timestamp");
  return GST_CLOCK_TIME_NONE;
}

/* Sets the offset that counts as time 0 in mpegts_packetizer_offset_to_ts; offsets before it have
   no time. Passing -1 removes the reference. */
void
mpegts_packetizer_set_reference_offset (MpegTSPacketizer2 * packetizer,
    guint64 refoffset)
{
  GST_DEBUG ("Setting reference offset to %" G_GUINT64_FORMAT, refoffset);
  packetizer->refoffset = refoffset;
}
