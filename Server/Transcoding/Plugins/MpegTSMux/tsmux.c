/* The transport-stream multiplexer core: programs, PIDs, tables, PCR and the
 * transport-packet header.
 */
#include "tsmux.h"

#include <string.h>

/* Turns elementary stream data into 188-byte transport packets and inserts the tables and clock
   values a reader needs. The caller creates programs and streams, sets either the buffer callbacks
   or the direct packet functions, and then calls tsmux_write_stream_packet() for each packet. That
   call first writes tables that are due and possibly a PCR packet, then the stream's own packet;
   all of them get their header from tsmux_write_ts_header(). Changes to programs or streams only
   set a "changed" flag, and the table is rebuilt with a new version at the next write. Table times
   are 90 kHz ticks, PCR values 27 MHz ticks. */
GST_DEBUG_CATEGORY (mpegtsmux_debug);
#define GST_CAT_DEFAULT mpegtsmux_debug

static gboolean tsmux_write_pat (TsCore * mux, gint64 cur_ts);
static gboolean tsmux_write_si (TsCore * mux, gint64 cur_ts);
static gboolean tsmux_write_pmt (TsCore * mux, TsProgram * program,
    gint64 cur_ts);

void
tsmux_debug_init (void)
{
  static gsize initialized = 0;

  /* Several muxers may start at once on different threads. The others wait here until both the
     debug category and the MPEG-TS library are ready. */
  if (g_once_init_enter (&initialized)) {
    GST_DEBUG_CATEGORY_INIT (mpegtsmux_debug, "mpegtsmux", 0,
        "MPEG Transport Stream muxer");
    gst_mpegts_initialize ();
    g_once_init_leave (&initialized, 1);
  }
}

/* Returns a core without programs, streams or callbacks; tsmux_free() releases it. The changed
   flags and unset times make every table due at the first write. */
TsCore *
tsmux_new (void)
{
  TsCore *mux;

  tsmux_debug_init ();

  mux = g_new0 (TsCore, 1);

  mux->transport_id = 0x0001;

  mux->next_pgm_no = TSMUX_START_PROGRAM_ID;
  mux->next_pmt_pid = TSMUX_START_PMT_PID;
  mux->next_stream_pid = TSMUX_START_ES_PID;

  mux->pat_changed = TRUE;
  mux->last_pat_ts = TSMUX_TS_NONE;
  mux->tables_written = FALSE;
  mux->pat_interval = TSMUX_DEFAULT_PAT_INTERVAL;

  mux->si_changed = TRUE;
  mux->last_si_ts = TSMUX_TS_NONE;
  mux->si_interval = TSMUX_DEFAULT_SI_INTERVAL;

  /* Keys are section types stored as integers, so only the values need freeing; replacing an entry
     frees the old one. */
  mux->si_sections = g_hash_table_new_full (g_direct_hash, g_direct_equal,
      NULL, (GDestroyNotify) tsmux_section_free);

  return mux;
}

/* Frees the core with its programs and streams, so pointers to them held by the caller are invalid
   afterwards. */
void
tsmux_free (TsCore * mux)
{
  GList *cur;

  g_return_if_fail (mux != NULL);

  if (mux->pat.section)
    gst_mpegts_section_unref (mux->pat.section);

  for (cur = mux->programs; cur; cur = cur->next)
    tsmux_program_free ((TsProgram *) cur->data);
  g_list_free (mux->programs);

  for (cur = mux->streams; cur; cur = cur->next)
    tsmux_stream_free ((TsStream *) cur->data);
  g_list_free (mux->streams);

  g_hash_table_unref (mux->si_sections);

  g_free (mux);
}

/* The function takes over each buffer it is given, along with the packet's PCR or TSMUX_TS_NONE. */
void
tsmux_set_write_func (TsCore * mux, TsWriteFunc func, void *user_data)
{
  g_return_if_fail (mux != NULL);

  mux->write_func = func;
  mux->write_func_data = user_data;
}

void
tsmux_set_alloc_func (TsCore * mux, TsAllocFunc func, void *user_data)
{
  g_return_if_fail (mux != NULL);

  mux->alloc_func = func;
  mux->alloc_func_data = user_data;
}

/* Switches to direct output: space_func says where to write the next packet, and done_func reports
   it finished. The two only work as a pair; passing NULL for both returns to the buffer callbacks. */
void
tsmux_set_packet_funcs (TsCore * mux, TsPacketSpaceFunc space_func,
    TsPacketDoneFunc done_func, void *user_data)
{
  g_return_if_fail (mux != NULL);
  g_return_if_fail ((space_func == NULL) == (done_func == NULL));

  mux->space_func = space_func;
  mux->done_func = done_func;
  mux->packet_func_data = user_data;
}

/* The interval is compared with 90 kHz table times, so 9000 means 100 ms. */
void
tsmux_set_pat_interval (TsCore * mux, guint interval)
{
  g_return_if_fail (mux != NULL);

  mux->pat_interval = interval;
}

guint
tsmux_get_pat_interval (TsCore * mux)
{
  g_return_val_if_fail (mux != NULL, 0);

  return mux->pat_interval;
}

void
tsmux_set_si_interval (TsCore * mux, guint interval)
{
  g_return_if_fail (mux != NULL);

  mux->si_interval = interval;
}

guint
tsmux_get_si_interval (TsCore * mux)
{
  g_return_val_if_fail (mux != NULL, 0);

  return mux->si_interval;
}

void
tsmux_section_free (TsSection * section)
{
  if (section == NULL)
    return;
  if (section->section)
    gst_mpegts_section_unref (section->section);
  g_free (section);
}

/* Takes over the caller's reference to the section. There is one slot for each section type, so a
   section of a type already present replaces the earlier one. */
gboolean
tsmux_add_mpegts_si_section (TsCore * mux, GstMpegtsSection * section)
{
  TsSection *tsmux_section;
  TsSection *previous;
  gpointer key;

  g_return_val_if_fail (mux != NULL, FALSE);
  g_return_val_if_fail (section != NULL, FALSE);
  g_return_val_if_fail (mux->si_sections != NULL, FALSE);

  tsmux_section = g_new0 (TsSection, 1);
  tsmux_section->pi.pid = section->pid;
  tsmux_section->section = section;

  /* A replacement on the same PID continues its continuity counter. */
  key = GINT_TO_POINTER (GST_MPEGTS_SECTION_TYPE (section));
  previous = g_hash_table_lookup (mux->si_sections, key);
  /* The counter must be copied before the insert below, which frees the previous entry. */
  if (previous && previous->pi.pid == tsmux_section->pi.pid)
    tsmux_section->pi.packet_count = previous->pi.packet_count;

  g_hash_table_insert (mux->si_sections, key, tsmux_section);

  GST_DEBUG ("Adding mpegts section with type %d to mux",
      GST_MPEGTS_SECTION_TYPE (section));
  mux->si_changed = TRUE;

  return TRUE;
}

/* Compares by program number alone, which lets tsmux_program_number_taken() search with a key that
   has no other field set. */
gint
tsmux_program_compare (gconstpointer a, gconstpointer b)
{
  const TsProgram *pa = a;
  const TsProgram *pb = b;

  return (gint) pa->pgm_number - (gint) pb->pgm_number;
}

static gboolean
tsmux_program_number_taken (TsCore * mux, guint16 number)
{
  TsProgram key;

  key.pgm_number = number;
  return g_list_find_custom (mux->programs, &key,
      tsmux_program_compare) != NULL;
}

/* Adds a program with its own PMT PID; the core owns it. Returns NULL once TSMUX_MAX_PROGRAMS
   exist. */
TsProgram *
tsmux_program_new (TsCore * mux, gint prog_id)
{
  TsProgram *program;

  g_return_val_if_fail (mux != NULL, NULL);

  if (mux->nb_programs == TSMUX_MAX_PROGRAMS)
    return NULL;

  program = g_new0 (TsProgram, 1);

  program->pmt_changed = TRUE;
  program->last_pmt_ts = TSMUX_TS_NONE;
  program->pmt_interval = TSMUX_DEFAULT_PMT_INTERVAL;

  /* Zero asks for the next free number. Any other value is a wish: if 5 is requested while 5 and 6
     are taken, the program gets 7. */
  if (prog_id == 0) {
    program->pgm_number = mux->next_pgm_no++;
    while (tsmux_program_number_taken (mux, program->pgm_number))
      program->pgm_number = mux->next_pgm_no++;
  } else {
    program->pgm_number = (guint16) prog_id;
    while (tsmux_program_number_taken (mux, program->pgm_number))
      program->pgm_number++;
  }

  program->pmt_pid = mux->next_pmt_pid++;
  program->pmt.pi.pid = program->pmt_pid;
  program->pcr_stream = NULL;

  program->streams = g_array_sized_new (FALSE, TRUE, sizeof (TsStream *), 1);

  mux->programs = g_list_prepend (mux->programs, program);
  mux->nb_programs++;
  mux->pat_changed = TRUE;

  return program;
}

/* Releases the program but not its streams, which belong to the core. It does not take the program
   off the core's list, so the caller has to see to that. */
void
tsmux_program_free (TsProgram * program)
{
  g_return_if_fail (program != NULL);

  if (program->pmt.section)
    gst_mpegts_section_unref (program->pmt.section);
  g_array_free (program->streams, TRUE);
  g_free (program);
}

void
tsmux_set_pmt_interval (TsProgram * program, guint interval)
{
  g_return_if_fail (program != NULL);

  program->pmt_interval = interval;
}

guint
tsmux_get_pmt_interval (TsProgram * program)
{
  g_return_val_if_fail (program != NULL, 0);

  return program->pmt_interval;
}

/* Stores only the pointer; the core keeps ownership of the stream. The next PMT lists streams in
   the order they were added here. */
void
tsmux_program_add_stream (TsProgram * program, TsStream * stream)
{
  g_return_if_fail (program != NULL);
  g_return_if_fail (stream != NULL);

  g_array_append_val (program->streams, stream);
  program->pmt_changed = TRUE;
}

void
tsmux_program_set_pcr_stream (TsProgram * program, TsStream * stream)
{
  g_return_if_fail (program != NULL);

  /* Setting the same stream again must not count it twice or cause a new PMT version. */
  if (program->pcr_stream == stream)
    return;

  if (program->pcr_stream != NULL)
    tsmux_stream_pcr_unref (program->pcr_stream);
  if (stream)
    tsmux_stream_pcr_ref (stream);
  program->pcr_stream = stream;
  program->pmt_changed = TRUE;
}

/* Counts up before testing, so the first PID given out is TSMUX_START_ES_PID + 1. PIDs the caller
   has chosen for streams are skipped. */
guint16
tsmux_get_new_pid (TsCore * mux)
{
  g_return_val_if_fail (mux != NULL, 0xFFFF);

  do {
    mux->next_stream_pid++;
  } while (tsmux_find_stream (mux, mux->next_stream_pid));

  return mux->next_stream_pid;
}

TsStream *
tsmux_find_stream (TsCore * mux, guint16 pid)
{
  GList *cur;

  g_return_val_if_fail (mux != NULL, NULL);

  for (cur = mux->streams; cur; cur = cur->next) {
    TsStream *stream = cur->data;

    if (tsmux_stream_get_pid (stream) == pid)
      return stream;
  }
  return NULL;
}

/* Creates a stream owned by the core; it appears in no PMT until tsmux_program_add_stream() is
   called. A pid of 0xFFFF asks for a free one, and other values are cut to 13 bits. Returns NULL
   if the PID is already used by a stream. */
TsStream *
tsmux_create_stream (TsCore * mux, TsStreamType stream_type, guint16 pid,
    const gchar * language)
{
  TsStream *stream;
  guint16 new_pid;

  g_return_val_if_fail (mux != NULL, NULL);

  if (pid == 0xFFFF)
    new_pid = tsmux_get_new_pid (mux);
  else
    new_pid = pid & 0x1FFF;

  if (tsmux_find_stream (mux, new_pid))
    return NULL;

  stream = tsmux_stream_new (new_pid, stream_type);

  mux->streams = g_list_prepend (mux->streams, stream);
  mux->nb_streams++;

  if (language)
    g_strlcpy (stream->language, language, sizeof (stream->language));
  else
    g_strlcpy (stream->language, "eng", sizeof (stream->language));

  return stream;
}

static gboolean
tsmux_packet_out (TsCore * mux, GstBuffer * buf, gint64 pcr)
{
  /* Without a write function packets are dropped, and that counts as success. */
  if (G_UNLIKELY (mux->write_func == NULL)) {
    gst_buffer_unref (buf);
    return TRUE;
  }

  return mux->write_func (buf, mux->write_func_data, pcr);
}

/* Splits a 27 MHz value into a 33-bit base of 90 kHz ticks and a 9-bit remainder, with the six
   reserved bits between them set. 27000150 gives base 90000 and remainder 150, written as 00 00 AF
   C8 7E 96. */
static void
write_pcr_bytes (guint8 * data, gint64 pcr)
{
  guint64 base = ((guint64) pcr / 300) & G_GUINT64_CONSTANT (0x1FFFFFFFF);
  guint32 ext = (guint64) pcr % 300;

  data[0] = (base >> 25) & 0xFF;
  data[1] = (base >> 17) & 0xFF;
  data[2] = (base >> 9) & 0xFF;
  data[3] = (base >> 1) & 0xFF;
  data[4] = ((base & 1) << 7) | 0x7E | ((ext >> 8) & 0x01);
  data[5] = ext & 0xFF;
}

/* Writes the field at buf and returns its full size, length byte included, in written. Optional
   parts are placed from byte 2 on, and the flags byte is filled in once it is known which of them
   are present. The result is never shorter than two bytes. */
static gboolean
tsmux_write_adaptation_field (guint8 * buf, TsPacketInfo * pi,
    guint8 min_length, guint8 * written)
{
  guint8 pos = 2;
  guint8 flags = 0;

  g_assert (min_length <= TSMUX_PAYLOAD_LENGTH);

  if (pi->flags & TSMUX_PACKET_FLAG_ADAPTATION) {
    GST_LOG ("writing adaptation fields");

    if (pi->flags & TSMUX_PACKET_FLAG_DISCONT)
      flags |= 0x80;
    if (pi->flags & TSMUX_PACKET_FLAG_RANDOM_ACCESS)
      flags |= 0x40;
    if (pi->flags & TSMUX_PACKET_FLAG_PRIORITY)
      flags |= 0x20;

    if (pi->flags & TSMUX_PACKET_FLAG_WRITE_PCR) {
      flags |= 0x10;
      write_pcr_bytes (buf + pos, pi->pcr);
      GST_LOG ("Writing PCR %" G_GUINT64_FORMAT " + ext %u",
          (guint64) pi->pcr / 300, (guint) ((guint64) pi->pcr % 300));
      pos += 6;
    }

    if (pi->flags & TSMUX_PACKET_FLAG_WRITE_OPCR) {
      flags |= 0x08;
      write_pcr_bytes (buf + pos, pi->opcr);
      GST_LOG ("Writing OPCR");
      pos += 6;
    }

    if (pi->flags & TSMUX_PACKET_FLAG_WRITE_SPLICE) {
      flags |= 0x04;
      buf[pos++] = pi->splice_countdown;
    }

    if (pi->private_data_len > 0) {
      flags |= 0x02;
      /* length byte and data must leave room in the packet */
      if (pi->private_data_len >= (TSMUX_PAYLOAD_LENGTH - pos))
        return FALSE;

      buf[pos++] = pi->private_data_len;
      memcpy (buf + pos, pi->private_data, pi->private_data_len);
      pos += pi->private_data_len;
      GST_LOG ("%u bytes of private data", pi->private_data_len);
    }

    if (pi->flags & TSMUX_PACKET_FLAG_WRITE_ADAPT_EXT) {
      flags |= 0x01;
      GST_LOG ("FIXME: write Adaptation extension");
      buf[pos++] = 1;
      buf[pos++] = 0;
    }
  }

  buf[1] = flags;

  /* Stuffing bytes bring the field to the size the caller needs to make the payload fit. */
  while (pos < min_length)
    buf[pos++] = 0xFF;

  /* The length byte does not count itself. */
  buf[0] = pos - 1;
  *written = pos;

  return TRUE;
}

/* Writes the four header bytes and an adaptation field if one is needed, then tells the caller
   where the payload goes and how long it must be. pi->stream_avail has to be set beforehand. A
   field holding only a PCR takes 8 bytes and leaves 176 for payload. */
gboolean
tsmux_write_ts_header (guint8 * buf, TsPacketInfo * pi,
    guint * payload_len_out, guint * payload_offset_out)
{
  guint8 adaptation_flag = 0;
  guint8 adapt_min_length = 0;
  guint8 adapt_len = 0;
  guint payload_len;
  gboolean write_adapt = FALSE;
  guint16 pid_field;

  buf[0] = TSMUX_SYNC_BYTE;
  pid_field = pi->pid & 0x1FFF;
  if (pi->packet_start_unit_indicator)
    pid_field |= 0x4000;
  tsmux_put_uint16_be (buf + 1, pid_field);

  if (pi->flags & TSMUX_PACKET_FLAG_ADAPTATION)
    write_adapt = TRUE;

  if (pi->stream_avail < TSMUX_PAYLOAD_LENGTH) {
    /* stuff the packet so that the payload ends with the data */
    write_adapt = TRUE;
    /* With 100 bytes left the field takes 84. With 183 left only one byte would be needed, but the
       field has at least two, so 182 bytes go out and one waits for the next packet. */
    adapt_min_length = TSMUX_PAYLOAD_LENGTH - pi->stream_avail;
  }

  if (write_adapt) {
    if (!tsmux_write_adaptation_field (buf + TSMUX_HEADER_LENGTH, pi,
            adapt_min_length, &adapt_len))
      return FALSE;
    adaptation_flag |= 0x20;
  }

  payload_len = TSMUX_PAYLOAD_LENGTH - adapt_len;
  *payload_len_out = payload_len;
  *payload_offset_out = TSMUX_HEADER_LENGTH + adapt_len;

  if (payload_len > 0 && pi->stream_avail > 0) {
    /* The caller copies exactly payload_len bytes, so there must never be fewer available. */
    g_assert (payload_len <= pi->stream_avail);
    adaptation_flag |= 0x10;
    /* The continuity counter advances only with packets that carry payload, as the standard
       requires; the branch below leaves it alone. */
    buf[3] = adaptation_flag | (pi->packet_count & 0x0F);
    pi->packet_count++;
  } else {
    buf[3] = adaptation_flag | (pi->packet_count & 0x0F);
  }

  if (adapt_len > 0)
    GST_LOG ("Adaptation field of size >= %d + %d bytes payload", adapt_len,
        payload_len);
  else
    GST_LOG ("Payload of %d bytes only", payload_len);

  return TRUE;
}

static void
section_memory_release (gpointer data)
{
  gst_mpegts_section_unref ((GstMpegtsSection *) data);
}

/* Splits a section into packets on its PID, continuing that PID's counter. A 200-byte section
   needs two: the first carries the pointer byte and 183 section bytes, the second the other 17
   behind stuffing. Returns FALSE when a packet cannot be built or delivered. */
gboolean
tsmux_section_write_packet (G_GNUC_UNUSED gpointer unused_arg,
    TsSection * section, TsCore * mux)
{
  GstBuffer *section_buffer;
  guint8 *data;
  gsize data_size = 0;
  gsize payload_written = 0;
  gboolean direct = mux->space_func != NULL;

  g_return_val_if_fail (section != NULL, FALSE);
  g_return_val_if_fail (mux != NULL, FALSE);

  section->pi.packet_start_unit_indicator = TRUE;

  data = gst_mpegts_section_packetize (section->section, &data_size);
  if (!data) {
    GST_DEBUG ("Could not packetize section");
    return FALSE;
  }

  section->pi.stream_avail = data_size;
  if (data_size == 0)
    return TRUE;

  /* Packets share the serialised section's bytes; the section stays alive
   * until the last of them is gone. */
  section_buffer = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_READONLY,
      data, data_size, 0, data_size,
      gst_mpegts_section_ref (section->section), section_memory_release);

  GST_DEBUG ("Section buffer with size %" G_GSIZE_FORMAT " created",
      gst_buffer_get_size (section_buffer));

  while (section->pi.stream_avail > 0) {
    GstBuffer *packet;
    GstBuffer *payload;
    guint8 *header;
    guint len = 0;
    guint offset = 0;
    guint payload_len;
    gboolean first = section->pi.packet_start_unit_indicator;
    gboolean written;

    /* With direct output the header points into the caller's block and must not be freed here;
       otherwise it is a separate allocation. */
    header = direct ? mux->space_func (mux->packet_func_data) :
        g_malloc (TSMUX_PACKET_LENGTH);
    if (header == NULL) {
      gst_buffer_unref (section_buffer);
      return FALSE;
    }

    /* the first packet carries a pointer_field in front of the section */
    if (first)
      section->pi.stream_avail++;
    if (!tsmux_write_ts_header (header, &section->pi, &len, &offset)) {
      if (!direct)
        g_free (header);
      gst_buffer_unref (section_buffer);
      return FALSE;
    }
    if (first) {
      header[offset++] = 0x00;
      /* len includes the pointer byte just written, so one section byte fewer fits into this
         packet. */
      payload_len = len - 1;
    } else {
      payload_len = len;
    }

    GST_LOG ("Creating packet buffer at offset %" G_GSIZE_FORMAT
        " with length %u", payload_written, payload_len);

    if (direct) {
      memcpy (header + offset, data + payload_written, payload_len);
      packet = NULL;
    } else {
      packet = gst_buffer_new ();
      /* The memory covers only the header part of the allocation and frees it when the packet
         goes; the payload is a second memory sharing the section's bytes. */
      gst_buffer_append_memory (packet,
          gst_memory_new_wrapped (0, header, TSMUX_PACKET_LENGTH, 0, offset,
              header, g_free));
      payload = gst_buffer_copy_region (section_buffer,
          GST_BUFFER_COPY_MEMORY, payload_written, payload_len);
      packet = gst_buffer_append (packet, payload);
    }

    GST_LOG ("Writing %d bytes to section. %d bytes remaining", len,
        section->pi.stream_avail - len);

    /* Subtracts the pointer byte too, which was added to stream_avail before the header was
       written. */
    section->pi.stream_avail -= len;
    section->pi.packet_start_unit_indicator = FALSE;
    payload_written += payload_len;

    if (direct)
      written = mux->done_func (mux->packet_func_data, TSMUX_TS_NONE);
    else
      written = tsmux_packet_out (mux, packet, TSMUX_TS_NONE);
    if (!written) {
      gst_buffer_unref (section_buffer);
      return FALSE;
    }
  }

  gst_buffer_unref (section_buffer);
  return TRUE;
}

static gboolean
table_is_due (gint64 last_ts, gboolean changed, gint64 cur_ts,
    guint interval)
{
  /* A table never sent or just changed goes out whatever the time. Otherwise a valid time is
     needed: with an interval of 9000 and a last write at 90000, the table is due from 99000 on. */
  if (!TSMUX_TS_IS_VALID (last_ts) || changed)
    return TRUE;
  return TSMUX_TS_IS_VALID (cur_ts) && cur_ts >= last_ts + (gint64) interval;
}

static gboolean
tsmux_write_pat (TsCore * mux, gint64 cur_ts)
{
  if (!table_is_due (mux->last_pat_ts, mux->pat_changed, cur_ts,
          mux->pat_interval))
    return TRUE;

  /* If cur_ts is not valid, no last time is recorded either, and the table is due again at the
     next call. */
  mux->last_pat_ts = cur_ts;

  if (mux->pat_changed) {
    GPtrArray *pat = gst_mpegts_pat_new ();
    GstMpegtsSection *section;
    GList *cur;

    for (cur = mux->programs; cur; cur = cur->next) {
      TsProgram *program = cur->data;
      GstMpegtsPatProgram *pat_program = gst_mpegts_pat_program_new ();

      pat_program->program_number = program->pgm_number;
      pat_program->network_or_program_map_PID = program->pmt_pid;
      g_ptr_array_add (pat, pat_program);
    }

    section = gst_mpegts_section_from_pat (pat, mux->transport_id);
    /* The version has five bits and goes from 31 back to 0. It changes only when the PAT is
       rebuilt; repeats send the stored section again under the same version. */
    section->version_number = (mux->pat_version++) & 0x1F;

    GST_DEBUG ("PAT has %d programs", mux->nb_programs);

    if (mux->pat.section)
      gst_mpegts_section_unref (mux->pat.section);
    mux->pat.section = section;
    mux->pat.pi.pid = 0;
    mux->pat_changed = FALSE;
  }

  return tsmux_section_write_packet (NULL, &mux->pat, mux);
}

static void
write_si_section (gpointer key, gpointer value, gpointer user_data)
{
  /* a section that cannot be written is skipped; the others still go out */
  tsmux_section_write_packet (key, (TsSection *) value, (TsCore *) user_data);
}

/* Sends all SI sections together on one shared timer, in no particular order. A section that fails
   does not make the call fail. */
static gboolean
tsmux_write_si (TsCore * mux, gint64 cur_ts)
{
  if (!table_is_due (mux->last_si_ts, mux->si_changed, cur_ts,
          mux->si_interval))
    return TRUE;

  mux->last_si_ts = cur_ts;
  g_hash_table_foreach (mux->si_sections, write_si_section, mux);
  mux->si_changed = FALSE;

  return TRUE;
}

static void
add_program_descriptors (GstMpegtsPMT * pmt)
{
  static const guint8 tag_0x88[] = { 0x0F, 0xFF, 0xFC, 0xFC };
  GstMpegtsDescriptor *descriptor;

  /* The descriptors are added at program level and owned by the PMT from then on; one that cannot
     be created is left out. */
  descriptor = gst_mpegts_descriptor_from_registration ("HDMV", NULL, 0);
  if (descriptor)
    g_ptr_array_add (pmt->descriptors, descriptor);

  descriptor = gst_mpegts_descriptor_from_custom (0x88, tag_0x88,
      sizeof (tag_0x88));
  if (descriptor)
    g_ptr_array_add (pmt->descriptors, descriptor);
}

/* Works like tsmux_write_pat(), but with a timer, version and stored section for each program. */
static gboolean
tsmux_write_pmt (TsCore * mux, TsProgram * program, gint64 cur_ts)
{
  if (!table_is_due (program->last_pmt_ts, program->pmt_changed, cur_ts,
          program->pmt_interval))
    return TRUE;

  program->last_pmt_ts = cur_ts;

  if (program->pmt_changed) {
    GstMpegtsPMT *pmt = gst_mpegts_pmt_new ();
    GstMpegtsSection *section;
    guint i;

    if (program->pcr_stream == NULL)
      pmt->pcr_pid = TSMUX_NULL_PID;
    else
      pmt->pcr_pid = tsmux_stream_get_pid (program->pcr_stream);

    add_program_descriptors (pmt);

    for (i = 0; i < program->streams->len; i++) {
      TsStream *stream = g_array_index (program->streams, TsStream *, i);
      GstMpegtsPMTStream *pmt_stream = gst_mpegts_pmt_stream_new ();

      /* The PMT field is one byte wide, so only the low byte of the stream type is written. */
      pmt_stream->stream_type = stream->stream_type & 0xFF;
      pmt_stream->pid = tsmux_stream_get_pid (stream);
      tsmux_stream_get_es_descrs (stream, pmt_stream);
      g_ptr_array_add (pmt->streams, pmt_stream);
    }

    pmt->program_number = program->pgm_number;
    GST_DEBUG ("PMT for program %d has %d streams", program->pgm_number,
        program->streams->len);

    section = gst_mpegts_section_from_pmt (pmt, program->pmt_pid);
    section->version_number = (program->pmt_version++) & 0x1F;

    if (program->pmt.section)
      gst_mpegts_section_unref (program->pmt.section);
    program->pmt.section = section;
    program->pmt.pi.pid = program->pmt_pid;
    program->pmt_changed = FALSE;
  }

  return tsmux_section_write_packet (NULL, &program->pmt, mux);
}

static gboolean
tsmux_get_buffer (TsCore * mux, GstBuffer ** buf)
{
  if (!mux->alloc_func)
    return FALSE;

  *buf = NULL;
  /* The pointer was cleared beforehand, so a callback that allocates nothing is noticed. */
  mux->alloc_func (buf, mux->alloc_func_data);
  if (*buf == NULL)
    return FALSE;

  g_assert (gst_buffer_get_size (*buf) == TSMUX_PACKET_LENGTH);

  return TRUE;
}

/* Where the next packet is written: the caller's space with direct output,
 * else a mapped buffer of the allocation callback. */
typedef struct
{
  GstBuffer *buf;
  GstMapInfo map;
  guint8 *data;
} TsPacketOut;

static gboolean
tsmux_packet_begin (TsCore * mux, TsPacketOut * out)
{
  /* A NULL buf marks direct output, and the finish and abandon functions tell the two modes apart
     by it. */
  out->buf = NULL;
  if (mux->space_func) {
    out->data = mux->space_func (mux->packet_func_data);
    return out->data != NULL;
  }

  if (!tsmux_get_buffer (mux, &out->buf))
    return FALSE;
  if (!gst_buffer_map (out->buf, &out->map, GST_MAP_WRITE)) {
    gst_buffer_unref (out->buf);
    return FALSE;
  }
  out->data = out->map.data;
  return TRUE;
}

/* With direct output there is nothing to undo: space that was not reported as done is given out
   again for the next packet. */
static void
tsmux_packet_abandon (TsPacketOut * out)
{
  if (out->buf) {
    gst_buffer_unmap (out->buf, &out->map);
    gst_buffer_unref (out->buf);
  }
}

/* Hands the packet on and gives up its buffer; out must not be used after this. */
static gboolean
tsmux_packet_finish (TsCore * mux, TsPacketOut * out, gint64 pcr)
{
  if (out->buf == NULL)
    return mux->done_func (mux->packet_func_data, pcr);

  gst_buffer_unmap (out->buf, &out->map);
  return tsmux_packet_out (mux, out->buf, pcr);
}

/* The PAT, SI and every program's PMT that are due at this table time. */
static gboolean
tsmux_write_tables (TsCore * mux, gint64 cur_ts)
{
  GList *cur;

  /* The PAT comes first, since a reader needs it to find the PMTs. Each writer checks for itself
     whether its table is due, so this may be called before every packet. */
  if (!tsmux_write_pat (mux, cur_ts))
    return FALSE;

  tsmux_write_si (mux, cur_ts);

  for (cur = mux->programs; cur; cur = cur->next) {
    if (!tsmux_write_pmt (mux, (TsProgram *) cur->data, cur_ts))
      return FALSE;
  }
  mux->tables_written = TRUE;
  return TRUE;
}

/* The program whose PCR stream another of its streams must stand in for. */
static TsProgram *
tsmux_find_program_of (TsCore * mux, TsStream * stream)
{
  GList *cur;
  guint i;

  /* The first program on the list that contains the stream is taken; a stream that is in no
     program gives NULL. */
  for (cur = mux->programs; cur; cur = cur->next) {
    TsProgram *program = (TsProgram *) cur->data;

    for (i = 0; i < program->streams->len; i++) {
      if (g_array_index (program->streams, TsStream *, i) == stream)
        return program;
    }
  }
  return NULL;
}

/* A program clock reference is due at most 100 ms after the last one; the
 * PCR stream's own packets bring one with every frame, at most every 40 ms.
 * When its frames come more than 100 ms apart (pictures a few times a second),
 * or before its second frame tells how often they come, a packet of another
 * stream of the program brings the clock on: an adaptation-only packet on the
 * PCR stream's PID goes before it. */
static gboolean
tsmux_write_pcr_between (TsCore * mux, TsStream * stream)
{
  TsProgram *program = tsmux_find_program_of (mux, stream);
  TsStream *pcr_stream = program ? program->pcr_stream : NULL;
  TsPacketInfo pi;
  TsPacketOut out;
  guint payload_len, payload_offs;
  gint64 cur_time, pcr;

  /* Nothing is needed when the stream is the clock itself, when the PCR stream has not sent a
     first PCR to continue from, or when its frames come often enough. */
  if (!pcr_stream || pcr_stream == stream
      || !TSMUX_TS_IS_VALID (pcr_stream->last_pcr)
      || (pcr_stream->queued_step > 0
          && pcr_stream->queued_step <= TSMUX_RARE_FRAME_STEP))
    return TRUE;
  cur_time = tsmux_stream_get_clock_time (stream);
  if (!TSMUX_TS_IS_VALID (cur_time))
    return TRUE;
  pcr = 300 * (cur_time + TSMUX_CLOCK_BASE - TSMUX_PCR_OFFSET);
  /* A stream running behind the last PCR gives a negative difference and also stops here, so the
     clock does not go backwards. */
  if (pcr - pcr_stream->last_pcr < TSMUX_PCR_STAND_IN_SPACING)
    return TRUE;

  /* Clearing the structure leaves stream_avail at 0, which makes the adaptation field fill the
     whole packet. */
  memset (&pi, 0, sizeof (pi));
  pi.pid = pcr_stream->pi.pid;
  pi.flags = TSMUX_PACKET_FLAG_ADAPTATION | TSMUX_PACKET_FLAG_WRITE_PCR;
  pi.pcr = pcr;
  /* no payload: the counter stays at the value of the PID's last packet */
  pi.packet_count = pcr_stream->pi.packet_count - 1;

  if (!tsmux_packet_begin (mux, &out))
    return FALSE;
  if (!tsmux_write_ts_header (out.data, &pi, &payload_len, &payload_offs)) {
    tsmux_packet_abandon (&out);
    return FALSE;
  }

  GST_LOG ("PCR %" G_GINT64_FORMAT " on pid 0x%04x for a rare PCR stream", pcr,
      pi.pid);
  /* The PCR stream measures its own spacing from this value, so it will not repeat a clock value
     straight after it. */
  pcr_stream->last_pcr = pcr;
  return tsmux_packet_finish (mux, &out, pcr);
}

/* Writes one packet of the stream, after any tables or clock packet that are due. Those must be
   complete before tsmux_packet_begin() is called, because direct output has only one open packet
   position at a time. Returns FALSE if any of the packets cannot be written. */
gboolean
tsmux_write_stream_packet (TsCore * mux, TsStream * stream)
{
  TsPacketInfo *pi;
  gint64 new_pcr = TSMUX_TS_NONE;
  TsPacketOut out;
  guint payload_len, payload_offs;
  gboolean res;

  g_return_val_if_fail (mux != NULL, FALSE);
  g_return_val_if_fail (stream != NULL, FALSE);

  pi = &stream->pi;

  if (tsmux_stream_is_pcr (stream)) {
    /* Until the stream has given out a time stamp, the first one it holds
     * stands for its clock: a PCR of zero would jump against later ones.
     * Presentation times of reordered pictures would let the clock stand
     * still for several frames; the stream's clock time only grows. */
    gint64 cur_time = tsmux_stream_get_clock_time (stream);
    gint64 cur_ts = TSMUX_TS_NONE;

    if (TSMUX_TS_IS_VALID (cur_time)) {
      gint64 pcr;

      cur_ts = cur_time + TSMUX_CLOCK_BASE;
      /* Converts 90 kHz to 27 MHz and places the clock TSMUX_PCR_OFFSET ticks below the stream's
         shifted time. The time stamps get the same TSMUX_CLOCK_BASE further down, so both stay on
         one time line. */
      pcr = 300 * (cur_ts - TSMUX_PCR_OFFSET);
      GST_DEBUG ("TS for PCR stream is %" G_GINT64_FORMAT, cur_time);

      /* The first PCR is written at once, later ones only after the minimum spacing. new_pcr stays
         unset otherwise, which tells the output stage that this packet has no clock value. */
      if (!TSMUX_TS_IS_VALID (stream->last_pcr)
          || pcr - stream->last_pcr >= TSMUX_PCR_SPACING) {
        pi->flags |= TSMUX_PACKET_FLAG_ADAPTATION |
            TSMUX_PACKET_FLAG_WRITE_PCR;
        pi->pcr = pcr;
        stream->last_pcr = pcr;
        new_pcr = pcr;
      }
    }

    if (!tsmux_write_tables (mux, cur_ts))
      return FALSE;
  } else {
    /* A stream that delivers before its program's PCR stream does not go
     * out ahead of the tables that tell a reader what it is. */
    TsProgram *program = mux->tables_written ? NULL :
        tsmux_find_program_of (mux, stream);

    /* Once the tables have been written the lookup is skipped, and from then on the PCR stream's
       packets keep them repeated. */
    if (program && program->pcr_stream) {
      gint64 cur_time = tsmux_stream_get_clock_time (stream);

      if (!tsmux_write_tables (mux, TSMUX_TS_IS_VALID (cur_time) ?
              cur_time + TSMUX_CLOCK_BASE : TSMUX_TS_NONE))
        return FALSE;
    }
    if (!tsmux_write_pcr_between (mux, stream))
      return FALSE;
  }

  pi->packet_start_unit_indicator = tsmux_stream_at_pes_start (stream);
  if (pi->packet_start_unit_indicator) {
    /* Runs once for each PES packet, so the clock base is added to its stamps only once, however
       many transport packets it fills. */
    tsmux_stream_initialize_pes_packet (stream);
    if (TSMUX_TS_IS_VALID (stream->dts))
      stream->dts += TSMUX_CLOCK_BASE;
    if (TSMUX_TS_IS_VALID (stream->pts))
      stream->pts += TSMUX_CLOCK_BASE;
  }
  pi->stream_avail = tsmux_stream_bytes_avail (stream);

  if (!tsmux_packet_begin (mux, &out))
    return FALSE;

  if (!tsmux_write_ts_header (out.data, pi, &payload_len, &payload_offs))
    goto fail;

  /* The header fixed how much payload fits, and exactly that many bytes must be read to complete
     the packet. */
  if (!tsmux_stream_get_data (stream, out.data + payload_offs, payload_len))
    goto fail;

  res = tsmux_packet_finish (mux, &out, new_pcr);

  /* Flags such as the PCR request apply to one packet only; left set, they would put an old value
     into the next one. The failure path clears them as well. */
  pi->flags &= ~TSMUX_PACKET_FLAGS_PER_PACKET;

  return res;

fail:
  tsmux_packet_abandon (&out);
  pi->flags &= ~TSMUX_PACKET_FLAGS_PER_PACKET;
  return FALSE;
}
