/* The TS base: the abstract element under "tsdemux" and "tsparse". It reads
 * the transport stream in push mode, or in pull mode after a scan of the
 * first and last PCRs of the file, keeps the programs of the PAT and the
 * streams of their PMTs, marks PIDs as PES or PSI and hands packets and
 * program changes to the subclass. Seeks from the subclass's source pads
 * enter through mpegts_base_handle_seek_event().
 */
#include "mpegtsbase.h"
#include "mpegtsbytes.h"

#include <string.h>

/* The category object is defined here but stays unusable until mpegts_base_init_debug() has run.
   Every GST_* log macro below goes to it through GST_CAT_DEFAULT. */
GST_DEBUG_CATEGORY (mpegts_base_debug);
#define GST_CAT_DEFAULT mpegts_base_debug

/* The initial scan of a pull-mode file. */
#define SCAN_CHUNK_SIZE 65536
/* Bounds the forward scan to 100 * 65536 = 6553600 bytes. A file with no PCR in that range fails
   the scan and the pipeline gets an error. */
#define SCAN_MAX_CHUNKS 100
/* The forward scan stops as soon as this many PCRs are seen, so a normal file is read for only a
   few chunks. Fewer are accepted when the file or the chunk limit ends first, but at least one is
   required. */
#define SCAN_WANTED_PCRS 5

#define DRF_ID_REGISTRATION_TAG 0x05

/* Held in last_seek_seqnum after a reset, when there is no earlier seek to compare a new one with. */
#define SEEKNUM_NONE G_MAXUINT32

/* Live input is received with PCR jitter to absorb. */
#define LIVE_EXTRA_LATENCY (700 * GST_MSECOND)

enum
{
  PROP_0,
  PROP_PARSE_PRIVATE_SECTIONS
};

#define DEFAULT_PARSE_PRIVATE_SECTIONS FALSE

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/mpegts, " "systemstream = (boolean) true "));

/* G_DEFINE_ABSTRACT_TYPE registers its first argument as the GType name, and such names must be
   unique in a process. These aliases give the type a name other than MpegTSBase while the C
   structures stay the same. */
typedef MpegTSBase PelloroMpegTSBase;
typedef MpegTSBaseClass PelloroMpegTSBaseClass;

static void mpegts_base_dispose (GObject * object);
static void mpegts_base_finalize (GObject * object);
static void mpegts_base_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void mpegts_base_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static GstStateChangeReturn mpegts_base_change_state (GstElement * element,
    GstStateChange transition);

static gboolean mpegts_base_sink_activate (GstPad * pad, GstObject * parent);
static gboolean mpegts_base_sink_activate_mode (GstPad * pad,
    GstObject * parent, GstPadMode mode, gboolean active);
static gboolean mpegts_base_sink_event (GstPad * pad, GstObject * parent,
    GstEvent * event);
static GstFlowReturn mpegts_base_chain (GstPad * pad, GstObject * parent,
    GstBuffer * buf);
static void mpegts_base_loop (MpegTSBase * base);

static void mpegts_base_reset (MpegTSBase * base);
static void mpegts_base_free_program (MpegTSBaseProgram * program);
static void mpegts_base_deactivate_program (MpegTSBase * base,
    MpegTSBaseProgram * program);

G_DEFINE_ABSTRACT_TYPE (PelloroMpegTSBase, mpegts_base, GST_TYPE_ELEMENT);

/* Safe to call repeatedly and from several threads: g_once_init_enter() lets one caller through
   and makes the others wait until done is non-zero. Class initialisation calls it too, so an
   earlier call from elsewhere does no harm. */
void
mpegts_base_init_debug (void)
{
  static gsize done = 0;

  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (mpegts_base_debug, "mpegtsbase", 0,
        "MPEG transport stream base class");
    g_once_init_leave (&done, 1);
  }
}

/* The hooks a subclass fills in are not set here. push and push_event are called without a NULL
   check, so a subclass must provide both. The hooks stream_added, stream_removed, program_started,
   program_stopped, reset, flush, seek and input_done are tested before use and may stay NULL. */
static void
mpegts_base_class_init (MpegTSBaseClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  mpegts_base_init_debug ();

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  element_class->change_state = GST_DEBUG_FUNCPTR (mpegts_base_change_state);

  gobject_class->dispose = mpegts_base_dispose;
  gobject_class->finalize = mpegts_base_finalize;
  gobject_class->set_property = mpegts_base_set_property;
  gobject_class->get_property = mpegts_base_get_property;

  g_object_class_install_property (gobject_class, PROP_PARSE_PRIVATE_SECTIONS,
      g_param_spec_boolean ("parse-private-sections", "Parse private sections",
          "Parse private sections", DEFAULT_PARSE_PRIVATE_SECTIONS,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

/* Everything mpegts_base_reset() touches, namely the packetizer, the program table, the PAT
   pointer and both bitmaps, has to exist before the call at the end. While this runs GObject still
   shows the base class as the instance's class, so a subclass's reset hook is not reached from
   here. */
static void
mpegts_base_init (MpegTSBase * base)
{
  base->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_activate_function (base->sinkpad, mpegts_base_sink_activate);
  gst_pad_set_activatemode_function (base->sinkpad,
      mpegts_base_sink_activate_mode);
  gst_pad_set_chain_function (base->sinkpad, mpegts_base_chain);
  gst_pad_set_event_function (base->sinkpad, mpegts_base_sink_event);
  gst_element_add_pad (GST_ELEMENT_CAST (base), base->sinkpad);

  base->disposed = FALSE;
  base->packetizer = mpegts_packetizer_new ();
  /* Keys are program numbers stored in the pointer itself, so only values need a destructor. That
     destructor frees memory only; a program must be deactivated before its entry is removed or
     replaced. */
  base->programs = g_hash_table_new_full (g_direct_hash, g_direct_equal,
      NULL, (GDestroyNotify) mpegts_base_free_program);
  base->pat = NULL;
  base->parse_private_sections = DEFAULT_PARSE_PRIVATE_SECTIONS;
  /* One bit for each PID, tested for each packet in mpegts_base_chain(). is_pes marks PIDs whose
     packets go straight to the subclass, known_psi those whose payload is assembled into sections. */
  base->is_pes = g_new0 (guint8, (MPEGTS_MAX_PID + 1) / 8);
  base->known_psi = g_new0 (guint8, (MPEGTS_MAX_PID + 1) / 8);
  /* Defaults for the allocation sizes. A subclass that extends either structure has to store its
     own larger size in its instance init, which runs after this one and before any program or
     stream is allocated. */
  base->program_size = sizeof (MpegTSBaseProgram);
  base->stream_size = sizeof (MpegTSBaseStream);
  base->push_data = TRUE;
  base->push_section = TRUE;
  base->packetsize = 0;

  mpegts_base_reset (base);
}

static void
mpegts_base_dispose (GObject * object)
{
  MpegTSBase *base = GST_MPEGTS_BASE (object);

  /* GObject may run dispose more than once, so the flag keeps the packetizer from being released
     twice. The program table is left to finalize, whose destructor needs neither the packetizer
     nor the bitmaps. */
  if (!base->disposed) {
    base->disposed = TRUE;
    g_object_unref (base->packetizer);
    base->packetizer = NULL;
    g_free (base->is_pes);
    base->is_pes = NULL;
    g_free (base->known_psi);
    base->known_psi = NULL;
  }

  G_OBJECT_CLASS (mpegts_base_parent_class)->dispose (object);
}

static void
mpegts_base_finalize (GObject * object)
{
  MpegTSBase *base = GST_MPEGTS_BASE (object);

  if (base->pat) {
    g_ptr_array_unref (base->pat);
    base->pat = NULL;
  }
  /* Frees the remaining programs through mpegts_base_free_program(), without deactivating them, so
     no subclass hook runs this late. */
  g_hash_table_destroy (base->programs);

  G_OBJECT_CLASS (mpegts_base_parent_class)->finalize (object);
}

static void
mpegts_base_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  MpegTSBase *base = GST_MPEGTS_BASE (object);

  switch (prop_id) {
    case PROP_PARSE_PRIVATE_SECTIONS:
      /* The value is consulted when a stream is added to or removed from a program. Setting it
         does not by itself change the marking of streams that are already known. */
      base->parse_private_sections = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
mpegts_base_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  MpegTSBase *base = GST_MPEGTS_BASE (object);

  switch (prop_id) {
    case PROP_PARSE_PRIVATE_SECTIONS:
      g_value_set_boolean (value, base->parse_private_sections);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

/* --- Descriptors */

const GstMpegtsDescriptor *
mpegts_get_descriptor_from_stream (MpegTSBaseStream * stream, guint8 tag)
{
  /* The entry made only for the PCR has no PMT stream behind it, hence no descriptors. */
  if (stream->stream == NULL)
    return NULL;
  return gst_mpegts_find_descriptor (stream->stream->descriptors, tag);
}

/* Gives NULL until a PMT has been applied to the program. The descriptor found belongs to the PMT,
   so it must not be freed by the caller or used after the program is gone. */
const GstMpegtsDescriptor *
mpegts_get_descriptor_from_program (MpegTSBaseProgram * program, guint8 tag)
{
  if (program->pmt == NULL)
    return NULL;
  return gst_mpegts_find_descriptor (program->pmt->descriptors, tag);
}

/* Returns the four-byte identifier of the registration descriptor as a big-endian number, or 0
   when there is none or it is too short. */
static guint32
get_registration_from_descriptors (GPtrArray * descriptors)
{
  const GstMpegtsDescriptor *desc;

  desc = gst_mpegts_find_descriptor (descriptors, DRF_ID_REGISTRATION_TAG);
  if (desc == NULL)
    return 0;
  if (desc->length < 4) {
    GST_WARNING ("Registration descriptor with length < 4. (Corrupted ?)");
    return 0;
  }
  /* data starts with the tag and the length byte, so the identifier begins at index 2. The bytes
     05 04 48 44 4D 56 give 0x48444D56. */
  return mpegts_read_uint32_be (desc->data + 2);
}

/* --- Programs and streams */

static gboolean
is_section_stream_type (guint8 stream_type)
{
  switch (stream_type) {
    case 0x05:                 /* private sections */
    case 0x07:                 /* MHEG */
    case 0x09:                 /* H.222.1 */
    case 0x0A:                 /* DSM-CC type A */
    case 0x0B:                 /* DSM-CC type B */
    case 0x0C:                 /* DSM-CC type C */
    case 0x0D:                 /* DSM-CC type D */
    case 0x13:                 /* DSM-CC synchronized download */
    case 0x16:                 /* metadata sections */
      return TRUE;
    default:
      return FALSE;
  }
}

/* Allocates program_size zeroed bytes, so the subclass's part of the structure starts as zero as
   well. The streams array has a slot for each PID, which makes lookup by PID a plain index.
   pcr_pid stays MPEGTS_PID_NONE until a PMT is applied. */
static MpegTSBaseProgram *
mpegts_base_new_program (MpegTSBase * base, gint program_number,
    guint16 pmt_pid)
{
  MpegTSBaseProgram *program = g_malloc0 (base->program_size);

  program->program_number = program_number;
  program->pmt_pid = pmt_pid;
  program->pcr_pid = MPEGTS_PID_NONE;
  program->streams = g_new0 (MpegTSBaseStream *, MPEGTS_MAX_PID + 1);
  program->patcount = 0;
  return program;
}

MpegTSBaseProgram *
mpegts_base_get_program (MpegTSBase * base, gint program_number)
{
  return g_hash_table_lookup (base->programs,
      GINT_TO_POINTER (program_number));
}

/* The program number must not be in the table yet: inserting over an entry would free the old
   program without deactivating it. mpegts_base_apply_pat() looks the number up first. The PMT PID
   is marked as PSI here, otherwise the PMT that activates the program would be dropped in
   mpegts_base_chain(). */
MpegTSBaseProgram *
mpegts_base_add_program (MpegTSBase * base, gint program_number,
    guint16 pmt_pid)
{
  MpegTSBaseProgram *program;

  GST_DEBUG_OBJECT (base, "program_number : %d, pmt_pid : 0x%04x",
      program_number, pmt_pid);
  program = mpegts_base_new_program (base, program_number, pmt_pid);
  MPEGTS_BIT_SET (base->known_psi, pmt_pid);
  g_hash_table_insert (base->programs, GINT_TO_POINTER (program_number),
      program);
  return program;
}

void
mpegts_base_remove_program (MpegTSBase * base, gint program_number)
{
  MpegTSBaseProgram *program = mpegts_base_get_program (base, program_number);

  if (program) {
    /* Has to come before the removal, which frees the program: deactivation walks its streams,
       calls the subclass hooks and clears the PID bits. */
    mpegts_base_deactivate_program (base, program);
    g_hash_table_remove (base->programs, GINT_TO_POINTER (program_number));
  }
}

/* Releases memory and section references only. It clears no PID bits and calls no hooks, so an
   active program goes through mpegts_base_deactivate_program() first. The PMT is not freed by
   itself because it belongs to the section. */
static void
mpegts_base_free_program (MpegTSBaseProgram * program)
{
  if (program->section)
    gst_mpegts_section_unref (program->section);
  g_list_free_full (program->extra_sections,
      (GDestroyNotify) gst_mini_object_unref);
  g_list_free_full (program->stream_list, g_free);
  g_free (program->streams);
  g_free (program);
}

/* Marks the PID in exactly one of the two bitmaps. A section stream is marked only when private
   sections are wanted; otherwise its packets match neither bitmap and are dropped in
   mpegts_base_chain(). */
static void
mpegts_base_set_flags_for_stream (MpegTSBase * base, guint16 pid,
    guint8 stream_type)
{
  if (is_section_stream_type (stream_type)) {
    if (base->parse_private_sections)
      MPEGTS_BIT_SET (base->known_psi, pid);
    return;
  }

  if (G_UNLIKELY (MPEGTS_BIT_IS_SET (base->is_pes, pid)))
    GST_WARNING ("Refcounting issue. Setting twice a PID (0x%04x) as known "
        "PES", pid);
  if (G_UNLIKELY (MPEGTS_BIT_IS_SET (base->known_psi, pid))) {
    GST_WARNING ("Refcounting issue. Setting a known PSI PID (0x%04x) as "
        "known PES", pid);
    /* A PID now announced as an elementary stream stops being read as sections. The two markings
       are kept exclusive. */
    MPEGTS_BIT_UNSET (base->known_psi, pid);
  }
  MPEGTS_BIT_SET (base->is_pes, pid);
}

/* Enters the stream both in the PID array and in the ordered list, and the two must always agree.
   Returns NULL if the PID already has an entry. The stream argument is borrowed from a PMT, so the
   program must hold a reference to the section that owns it. */
static MpegTSBaseStream *
mpegts_base_program_add_stream (MpegTSBase * base,
    MpegTSBaseProgram * program, guint16 pid, guint8 stream_type,
    GstMpegtsPMTStream * stream)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  MpegTSBaseStream *bstream;

  if (G_UNLIKELY (program->streams[pid])) {
    /* A taken PID is expected for the PCR, which often travels with the video stream; then the
       elementary stream's entry serves for both. For other types it means that the PMT lists a PID
       twice, and the first entry wins. */
    if (stream_type != MPEGTS_BASE_PCR_STREAM_TYPE)
      GST_WARNING ("Stream already present !");
    return NULL;
  }

  GST_DEBUG ("pid:0x%04x, stream_type:0x%03x", pid, stream_type);
  bstream = g_malloc0 (base->stream_size);
  bstream->pid = pid;
  bstream->stream_type = stream_type;
  bstream->stream = stream;
  if (stream)
    bstream->registration_id =
        get_registration_from_descriptors (stream->descriptors);

  program->streams[pid] = bstream;
  program->stream_list = g_list_append (program->stream_list, bstream);

  /* The hook sees the stream already registered. On a first activation program->active is still
     FALSE at this point; for a stream that a later PMT adds it is TRUE. */
  if (klass->stream_added)
    klass->stream_added (base, bstream, program);
  return bstream;
}

void
mpegts_base_program_remove_stream (MpegTSBase * base,
    MpegTSBaseProgram * program, guint16 pid)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  MpegTSBaseStream *stream;

  if (pid > MPEGTS_MAX_PID || program->streams == NULL)
    return;
  stream = program->streams[pid];
  if (stream == NULL)
    return;

  /* The hook runs while the stream can still be found by its PID, because the structure is freed
     right after. The subclass must drop its pointers to it here. */
  if (klass->stream_removed)
    klass->stream_removed (base, stream);
  program->streams[pid] = NULL;
  program->stream_list = g_list_remove (program->stream_list, stream);
  g_free (stream);
}

/* PIDs may be shared between programs, so their bits can be cleared only when no active program in
   the table has an entry for them. An inactive program is skipped even if it still lists the PID. */
static gboolean
mpegts_pid_in_active_programs (MpegTSBase * base, guint16 pid)
{
  GHashTableIter iter;
  gpointer key, value;

  g_hash_table_iter_init (&iter, base->programs);
  while (g_hash_table_iter_next (&iter, &key, &value)) {
    MpegTSBaseProgram *program = value;

    if (program->active && program->streams[pid])
      return TRUE;
  }
  return FALSE;
}

/* Binds a PMT to the program and announces it. Streams are added first, then the PCR entry, then
   the program is marked active, and program_started comes last, so the subclass gets the complete
   stream set in that call. */
static void
mpegts_base_activate_program (MpegTSBase * base, MpegTSBaseProgram * program,
    guint16 pmt_pid, GstMpegtsSection * section, const GstMpegtsPMT * pmt,
    gboolean initial_program)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  guint i;

  GST_DEBUG ("Activating program %d", program->program_number);

  if (program->section)
    gst_mpegts_section_unref (program->section);
  /* pmt and the stream pointers taken from it live inside the section. This reference keeps them
     valid for as long as the program uses them. */
  program->section = gst_mpegts_section_ref (section);
  program->pmt = pmt;
  program->pmt_pid = pmt_pid;
  program->pcr_pid = pmt->pcr_pid;
  program->registration_id = get_registration_from_descriptors
      (pmt->descriptors);

  for (i = 0; i < pmt->streams->len; i++) {
    GstMpegtsPMTStream *stream = g_ptr_array_index (pmt->streams, i);

    mpegts_base_set_flags_for_stream (base, stream->pid, stream->stream_type);
    mpegts_base_program_add_stream (base, program, stream->pid,
        stream->stream_type, stream);
  }
  /* The PCR gets an entry of its own unless an elementary stream carries it. */
  mpegts_base_program_add_stream (base, program, program->pcr_pid,
      MPEGTS_BASE_PCR_STREAM_TYPE, NULL);
  /* Needed also when the PCR has a PID of its own with no elementary stream: without the bit those
     packets would never reach the subclass. */
  MPEGTS_BIT_SET (base->is_pes, program->pcr_pid);

  program->active = TRUE;
  program->initial_program = initial_program;

  if (klass->program_started)
    klass->program_started (base, program);
}

/* Removes every stream of the program, also those a PMT update added, and
 * gives their PIDs back unless another active program uses them. */
static void
mpegts_base_deactivate_program (MpegTSBase * base, MpegTSBaseProgram * program)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);

  if (!program->active)
    return;
  GST_DEBUG_OBJECT (base, "Deactivating program %d",
      program->program_number);
  /* Cleared before the loop so that mpegts_pid_in_active_programs() no longer counts this program;
     otherwise a program could keep its own PIDs marked. */
  program->active = FALSE;

  while (program->stream_list) {
    MpegTSBaseStream *stream = program->stream_list->data;
    /* The PID and the type are copied because the next call frees the stream, and both are needed
       afterwards to choose the bit to clear. */
    guint16 pid = stream->pid;
    guint8 stream_type = stream->stream_type;

    mpegts_base_program_remove_stream (base, program, pid);
    if (mpegts_pid_in_active_programs (base, pid))
      continue;
    if (is_section_stream_type (stream_type)) {
      if (base->parse_private_sections)
        MPEGTS_BIT_UNSET (base->known_psi, pid);
    } else {
      MPEGTS_BIT_UNSET (base->is_pes, pid);
    }
  }

  if (klass->program_stopped)
    klass->program_stopped (base, program);
}

/* Callback for g_hash_table_foreach_remove(). Returning TRUE drops the entry, and the table's
   destructor then frees the program that has just been deactivated. */
static gboolean
remove_each_program (G_GNUC_UNUSED gpointer key, MpegTSBaseProgram * program,
    MpegTSBase * base)
{
  mpegts_base_deactivate_program (base, program);
  return TRUE;
}

/* --- PSI */

static gboolean
mpegts_base_is_same_program (G_GNUC_UNUSED MpegTSBase * base,
    MpegTSBaseProgram * oldprogram,
    guint16 new_pmt_pid, const GstMpegtsPMT * new_pmt)
{
  guint i, nbstreams = 0;

  if (oldprogram->pmt_pid != new_pmt_pid) {
    GST_DEBUG ("Different pmt_pid (new:0x%04x, old:0x%04x)", new_pmt_pid,
        oldprogram->pmt_pid);
    return FALSE;
  }
  if (oldprogram->pcr_pid != new_pmt->pcr_pid) {
    GST_DEBUG ("Different pcr_pid (new:0x%04x, old:0x%04x)",
        new_pmt->pcr_pid, oldprogram->pcr_pid);
    return FALSE;
  }

  for (i = 0; i < new_pmt->streams->len; i++) {
    GstMpegtsPMTStream *stream = g_ptr_array_index (new_pmt->streams, i);
    MpegTSBaseStream *oldstream = oldprogram->streams[stream->pid];

    if (oldstream == NULL)
      GST_DEBUG ("New stream 0x%04x", stream->pid);
    else if (oldstream->stream_type != stream->stream_type)
      GST_DEBUG ("Stream 0x%04x changed type (new:0x%02x, old:0x%02x)",
          stream->pid, stream->stream_type, oldstream->stream_type);
    else
      nbstreams++;
  }
  if (nbstreams + 1 != g_list_length (oldprogram->stream_list))
    GST_DEBUG ("Stream set differs from the running program's");
  return TRUE;
}

/* Replaces the stored PAT by counting references from PAT entries. Each entry of the new table
   adds one to its program, then each entry of the old table takes one away, and a program that
   reaches 0 is removed. A program in both goes 1, 2, 1 and runs on untouched; one missing from the
   new table goes 1, 0 and is stopped. One listed twice in the old table and absent now goes 2, 1,
   0. */
static gboolean
mpegts_base_apply_pat (MpegTSBase * base, GstMpegtsSection * section)
{
  GPtrArray *pat = gst_mpegts_section_get_pat (section);
  GPtrArray *old_pat;
  guint i;

  if (G_UNLIKELY (pat == NULL))
    return FALSE;

  GST_INFO_OBJECT (base, "PAT");
  old_pat = base->pat;
  /* The element owns this array from now on; it is released when the next PAT replaces it, on
     reset or in finalize. */
  base->pat = pat;

  /* The new table must be counted before the old one is discounted. In the other order a program
     present in both would reach 0 and be torn down on each PAT change. */
  for (i = 0; i < pat->len; i++) {
    GstMpegtsPatProgram *patp = g_ptr_array_index (pat, i);
    MpegTSBaseProgram *program =
        mpegts_base_get_program (base, patp->program_number);

    if (program) {
      if (program->pmt_pid != patp->network_or_program_map_PID) {
        if (program->pmt_pid != MPEGTS_PID_NONE)
          MPEGTS_BIT_UNSET (base->known_psi, program->pmt_pid);
        program->pmt_pid = patp->network_or_program_map_PID;
        MPEGTS_BIT_SET (base->known_psi, program->pmt_pid);
      }
    } else {
      program = mpegts_base_add_program (base, patp->program_number,
          patp->network_or_program_map_PID);
    }
    program->patcount += 1;
  }

  if (old_pat) {
    for (i = 0; i < old_pat->len; i++) {
      GstMpegtsPatProgram *patp = g_ptr_array_index (old_pat, i);
      MpegTSBaseProgram *program =
          mpegts_base_get_program (base, patp->program_number);

      if (program == NULL) {
        GST_DEBUG ("broken PAT, duplicated entry for program %d",
            patp->program_number);
        continue;
      }
      if (--program->patcount > 0)
        continue;

      GST_INFO_OBJECT (base, "PAT removing program 0x%04x 0x%04x",
          patp->program_number, patp->network_or_program_map_PID);
      mpegts_base_remove_program (base, patp->program_number);
      /* The next PMT on that PID is read afresh. */
      MPEGTS_BIT_SET (base->known_psi, patp->network_or_program_map_PID);
      mpegts_packetizer_remove_stream (base->packetizer,
          patp->network_or_program_map_PID);
    }
    g_ptr_array_unref (old_pat);
  }
  return TRUE;
}

/* FALSE when the section is dropped without a message. */
static gboolean
mpegts_base_apply_pmt (MpegTSBase * base, GstMpegtsSection * section)
{
  const GstMpegtsPMT *pmt;
  MpegTSBaseProgram *program, *old_program;
  gint program_number;
  gboolean initial_program = TRUE;
  guint i;

  pmt = gst_mpegts_section_get_pmt (section);
  if (G_UNLIKELY (pmt == NULL)) {
    GST_ERROR ("Could not get PMT (corrupted ?)");
    return FALSE;
  }

  if (G_UNLIKELY (!base->seen_pat)) {
    GST_WARNING ("Got pmt without pat first. Returning");
    /* The packetizer's state for this PID is discarded, so that a PMT that arrived too early does
       not stand in the way of its repetition after the PAT. */
    mpegts_packetizer_remove_stream (base->packetizer, section->pid);
    return FALSE;
  }

  /* For a PMT section the table id extension is the program number, which is the key of the
     program table. */
  program_number = section->subtable_extension;
  GST_DEBUG ("Applying PMT (program_number:%d, pid:0x%04x)", program_number,
      section->pid);

  old_program = mpegts_base_get_program (base, program_number);
  if (G_UNLIKELY (old_program == NULL)) {
    GST_ERROR ("Attempted to apply a PMT on a program that wasn't created");
    /* Nothing is applied, but TRUE lets the section still be posted on the bus. */
    return TRUE;
  }

  /* Same PMT and PCR PIDs: the program keeps running and only gains streams. With 0x100 and 0x101
     running, a PMT listing 0x100, 0x101 and 0x102 adds just 0x102. Streams that the PMT no longer
     lists stay, and program_started is not called again. */
  if (mpegts_base_is_same_program (base, old_program, section->pid, pmt)) {
    gboolean added = FALSE;

    for (i = 0; i < pmt->streams->len; i++) {
      GstMpegtsPMTStream *stream = g_ptr_array_index (pmt->streams, i);

      if (old_program->streams[stream->pid])
        continue;
      mpegts_base_set_flags_for_stream (base, stream->pid,
          stream->stream_type);
      mpegts_base_program_add_stream (base, old_program, stream->pid,
          stream->stream_type, stream);
      added = TRUE;
    }
    /* The added streams point into this section's PMT. */
    if (added)
      old_program->extra_sections = g_list_prepend
          (old_program->extra_sections, gst_mpegts_section_ref (section));
    GST_DEBUG ("Not applying identical program");
    return TRUE;
  }

  if (old_program->active) {
    /* A new PCR or PMT PID: a new program takes the old one's place. */
    program = mpegts_base_new_program (base, program_number, section->pid);
    /* The PAT entries that keep the old record alive keep this one. */
    program->patcount = old_program->patcount;
    /* Steal takes the entry out without running the destructor, since the old program is still
       needed for deactivation two steps below. A plain insert would free it at once. */
    g_hash_table_steal (base->programs, GINT_TO_POINTER (program_number));
    g_hash_table_insert (base->programs, GINT_TO_POINTER (program_number),
        program);
    /* At this point the table holds only the new, still inactive program, so the old one's PIDs
       are released unless another active program uses them. The activation below marks those it
       needs again. */
    mpegts_base_deactivate_program (base, old_program);
    mpegts_base_free_program (old_program);
    initial_program = FALSE;
  } else {
    program = old_program;
  }

  mpegts_base_activate_program (base, program, section->pid, section, pmt,
      initial_program);
  return TRUE;
}

/* Takes over one reference to the section and drops it at the end. A caller that wants to use the
   section afterwards has to hold a reference of its own. */
static void
mpegts_base_handle_psi (MpegTSBase * base, GstMpegtsSection * section)
{
  gboolean post_message = TRUE;

  GST_DEBUG ("Handling PSI (type: %d)", GST_MPEGTS_SECTION_TYPE (section));

  switch (GST_MPEGTS_SECTION_TYPE (section)) {
    case GST_MPEGTS_SECTION_PAT:
      post_message = mpegts_base_apply_pat (base, section);
      /* Done for the first PAT after a reset or a flush-stop. From then on PMTs are accepted, and
         the PAT's offset becomes the packetizer's reference. */
      if (!base->seen_pat) {
        base->seen_pat = TRUE;
        mpegts_packetizer_set_reference_offset (base->packetizer,
            section->offset);
      }
      break;
    case GST_MPEGTS_SECTION_PMT:
      post_message = mpegts_base_apply_pmt (base, section);
      break;
    default:
      break;
  }

  if (post_message)
    gst_element_post_message (GST_ELEMENT_CAST (base),
        gst_message_new_mpegts_section (GST_OBJECT (base), section));
  gst_mpegts_section_unref (section);
}

/* --- Reset and state */

static void
mpegts_base_reset (MpegTSBase * base)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);

  mpegts_packetizer_clear (base->packetizer);
  memset (base->is_pes, 0, (MPEGTS_MAX_PID + 1) / 8);
  memset (base->known_psi, 0, (MPEGTS_MAX_PID + 1) / 8);

  /* PAT, TSDT, IPMP CIT and the DVB/ATSC tables read by everybody */
  MPEGTS_BIT_SET (base->known_psi, 0x0000);
  MPEGTS_BIT_SET (base->known_psi, 0x0002);
  MPEGTS_BIT_SET (base->known_psi, 0x0003);
  MPEGTS_BIT_SET (base->known_psi, 0x0014);
  MPEGTS_BIT_SET (base->known_psi, 0x0015);
  MPEGTS_BIT_SET (base->known_psi, 0x1FFB);

  gst_segment_init (&base->segment, GST_FORMAT_UNDEFINED);
  base->last_seek_seqnum = SEEKNUM_NONE;
  base->mode = BASE_MODE_STREAMING;
  base->seen_pat = FALSE;
  /* Stands for "no sync point found yet". The scan of a pull-mode file replaces it with the offset
     of the first packet. */
  base->seek_offset = -1;
  base->upstream_live = FALSE;
  base->queried_latency = FALSE;

  g_hash_table_foreach_remove (base->programs, (GHRFunc) remove_each_program,
      base);
  /* Its programs are gone; kept, it would remove them again when the same
   * PAT comes back. */
  if (base->pat) {
    g_ptr_array_unref (base->pat);
    base->pat = NULL;
  }

  if (klass->reset)
    klass->reset (base);
}

static GstStateChangeReturn
mpegts_base_change_state (GstElement * element, GstStateChange transition)
{
  MpegTSBase *base = GST_MPEGTS_BASE (element);
  GstStateChangeReturn ret;

  /* Has to precede the parent's transition, which activates the pads: activation sets the mode and
     the segment and may start the streaming task, and a later reset would overwrite all that. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    mpegts_base_reset (base);

  ret = GST_ELEMENT_CLASS (mpegts_base_parent_class)->change_state (element,
      transition);

  /* The reset follows the parent's transition here, because that one deactivates the pads and so
     ends streaming before the programs are freed. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    mpegts_base_reset (base);
    if (base->mode != BASE_MODE_PUSHING)
      base->mode = BASE_MODE_SCANNING;
  }
  return ret;
}

/* --- Activation */

static gboolean
mpegts_base_sink_activate (GstPad * sinkpad, G_GNUC_UNUSED GstObject * parent)
{
  GstQuery *query;
  gboolean pull_mode;

  query = gst_query_new_scheduling ();
  if (!gst_pad_peer_query (sinkpad, query)) {
    gst_query_unref (query);
    goto activate_push;
  }
  pull_mode = gst_query_has_scheduling_mode_with_flags (query,
      GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref (query);
  if (!pull_mode)
    goto activate_push;

  GST_DEBUG_OBJECT (sinkpad, "activating pull");
  return gst_pad_activate_mode (sinkpad, GST_PAD_MODE_PULL, TRUE);

activate_push:
  GST_DEBUG_OBJECT (sinkpad, "activating push");
  return gst_pad_activate_mode (sinkpad, GST_PAD_MODE_PUSH, TRUE);
}

static gboolean
mpegts_base_sink_activate_mode (GstPad * pad, GstObject * parent,
    GstPadMode mode, gboolean active)
{
  MpegTSBase *base = GST_MPEGTS_BASE (parent);

  switch (mode) {
    case GST_PAD_MODE_PUSH:
      base->mode = BASE_MODE_PUSHING;
      return TRUE;
    case GST_PAD_MODE_PULL:
      if (active) {
        base->mode = BASE_MODE_SCANNING;
        /* In pull mode times come from PCRs and byte offsets, not from the arrival of the data, so
           skew correction is switched off. Both flags are set before the task starts reading. */
        base->packetizer->calculate_offset = TRUE;
        base->packetizer->calculate_skew = FALSE;
        gst_segment_init (&base->segment, GST_FORMAT_BYTES);
        return gst_pad_start_task (pad, (GstTaskFunction) mpegts_base_loop,
            base, NULL);
      }
      return gst_pad_stop_task (pad);
    default:
      return FALSE;
  }
}

/* --- Events */

static gboolean
mpegts_base_sink_event (G_GNUC_UNUSED GstPad * pad, GstObject * parent,
    GstEvent * event)
{
  MpegTSBase *base = GST_MPEGTS_BASE (parent);
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  gboolean res = TRUE;
  gboolean hard;

  GST_DEBUG_OBJECT (base, "Got event %s", GST_EVENT_TYPE_NAME (event));

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment (event, &base->segment);
      /* A time segment means that buffers carry arrival times to correct the clock against. With
         other formats, bytes for instance, positions are worked out from offsets. */
      if (base->segment.format == GST_FORMAT_TIME)
        base->packetizer->calculate_skew = TRUE;
      else
        base->packetizer->calculate_offset = TRUE;
      res = klass->push_event (base, event);
      break;
    /* Consumed here and not forwarded, as this stream's identity and caps do not describe the
       demultiplexed output. The result stays TRUE, so the pad keeps the stream-start as a sticky
       event, where mpegts_base_update_group_id() finds it. */
    case GST_EVENT_STREAM_START:
    case GST_EVENT_CAPS:
      gst_event_unref (event);
      break;
    case GST_EVENT_FLUSH_STOP:
      res = klass->push_event (base, event);
      /* mpegts_base_handle_seek_event() sets the SEEKING mode while its byte seek is under way. A
         flush-stop in that time comes from our own seek and is soft; one at another time means
         unrelated data and is hard. */
      hard = (base->mode != BASE_MODE_SEEKING);
      mpegts_packetizer_flush (base->packetizer, hard);
      if (klass->flush)
        klass->flush (base, hard);
      gst_segment_init (&base->segment, GST_FORMAT_UNDEFINED);
      /* After the jump a new PAT is awaited: PMTs before it are ignored, and it sets the
         packetizer's reference offset again. */
      base->seen_pat = FALSE;
      break;
    case GST_EVENT_EOS:
      /* A stream that ends before any program was found has no pad to carry the end of
       * stream: without an error the pipeline would wait for ever. */
      if (!klass->push_event (base, event))
        GST_ELEMENT_ERROR (base, STREAM, FAILED,
            ("Internal data stream error."),
            ("No program activated before EOS"));
      g_hash_table_foreach_remove (base->programs,
          (GHRFunc) remove_each_program, base);
      res = TRUE;
      break;
    default:
      res = klass->push_event (base, event);
      break;
  }
  return res;
}

/* Only time seeks are taken. In push mode the seek is offered upstream as it is and, if refused,
   turned into a byte seek through the subclass. In pull mode the streaming task is halted, the
   subclass finds the position and the task starts again. The event stays owned by the caller. */
gboolean
mpegts_base_handle_seek_event (MpegTSBase * base, G_GNUC_UNUSED GstPad * pad,
    GstEvent * event)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  GstFlowReturn ret = GST_FLOW_ERROR;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  GstEvent *flush_event = NULL;
  guint32 seqnum = GST_EVENT_SEQNUM (event);

  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);

  if (format != GST_FORMAT_TIME)
    return FALSE;

  /* One seek on the pipeline can arrive once through each source pad, with the same sequence
     number each time. Only the first is carried out; the repeats report success. */
  if (seqnum == base->last_seek_seqnum) {
    GST_DEBUG_OBJECT (base, "Skipping already handled seek");
    return TRUE;
  }

  if (base->mode == BASE_MODE_PUSHING) {
    /* Upstream may seek in time itself. */
    if (gst_pad_push_event (base->sinkpad, gst_event_ref (event))) {
      GST_DEBUG_OBJECT (base, "upstream handled the seek");
      return TRUE;
    }
    if (!klass->seek) {
      GST_WARNING ("subclass has no seek implementation");
      return FALSE;
    }
    /* The hook has to leave the byte position in base->seek_offset: the byte seek below sends it
       upstream in push mode, and mpegts_base_loop() reads from it in pull mode. */
    ret = klass->seek (base, event);
    if (G_UNLIKELY (ret != GST_FLOW_OK)) {
      GST_WARNING ("seeking failed %s", gst_flow_get_name (ret));
      return FALSE;
    }
    {
      GstEvent *byte_seek;
      gboolean accepted;

      /* The flush-stop this seek causes must keep the PCR tracks. */
      base->mode = BASE_MODE_SEEKING;
      byte_seek = gst_event_new_seek (rate, GST_FORMAT_BYTES, flags,
          GST_SEEK_TYPE_SET, base->seek_offset, GST_SEEK_TYPE_NONE, -1);
      /* Keeping the sequence number lets the flushes and segments that result be matched with the
         original seek. */
      gst_event_set_seqnum (byte_seek, seqnum);
      accepted = gst_pad_push_event (base->sinkpad, byte_seek);
      if (accepted)
        base->last_seek_seqnum = seqnum;
      base->mode = BASE_MODE_PUSHING;
      return accepted;
    }
  }

  /* Pull mode: stop the streaming task, then find the new position. */
  base->mode = BASE_MODE_SEEKING;
  if (flags & GST_SEEK_FLAG_FLUSH) {
    flush_event = gst_event_new_flush_start ();
    gst_event_set_seqnum (flush_event, seqnum);
    /* Flushing both ways wakes a streaming thread blocked in a pull upstream or in a push
       downstream. Without that, taking the stream lock below could wait for ever. A seek without
       flush only pauses the task and waits for the running pass to end. */
    gst_pad_push_event (base->sinkpad, gst_event_ref (flush_event));
    klass->push_event (base, flush_event);
  } else {
    gst_pad_pause_task (base->sinkpad);
  }

  /* Held from here to the end, so no pass of mpegts_base_loop() can read seek_offset or the
     packetizer while they change. */
  GST_PAD_STREAM_LOCK (base->sinkpad);

  if (flags & GST_SEEK_FLAG_FLUSH) {
    flush_event = gst_event_new_flush_stop (TRUE);
    gst_event_set_seqnum (flush_event, seqnum);
    /* Only upstream is released now, because the subclass may need to pull data while it searches.
       Downstream gets the same event after the search, under done. */
    gst_pad_push_event (base->sinkpad, gst_event_ref (flush_event));
    if (klass->flush)
      klass->flush (base, FALSE);
    mpegts_packetizer_flush (base->packetizer, FALSE);
  }

  if (flags & (GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_SKIP)) {
    /* ret is still GST_FLOW_ERROR, so the seek is reported as failed, yet the jump to done ends
       the flush and restarts the task. */
    GST_WARNING ("seek flags 0x%x are not supported", (guint) flags);
    goto done;
  }

  if (klass->seek) {
    ret = klass->seek (base, event);
    if (G_UNLIKELY (ret != GST_FLOW_OK))
      GST_WARNING ("seeking failed %s", gst_flow_get_name (ret));
    else
      base->last_seek_seqnum = seqnum;
  } else {
    GST_WARNING ("subclass has no seek implementation");
  }

done:
  /* Set only for flushing seeks. It is sent on failure as well, because downstream would otherwise
     stay flushing, and before the task starts, so that no new data meets a flushing pad. */
  if (flush_event)
    klass->push_event (base, flush_event);
  gst_pad_start_task (base->sinkpad, (GstTaskFunction) mpegts_base_loop, base,
      NULL);
  GST_PAD_STREAM_UNLOCK (base->sinkpad);
  return ret == GST_FLOW_OK;
}

/* Passes the query upstream and widens a live answer in place. An upstream minimum of 20 ms
   becomes 720 ms; a maximum is raised by the same amount unless it is GST_CLOCK_TIME_NONE, which
   means no limit and must stay so. */
gboolean
mpegts_base_query_src_latency (MpegTSBase * base, GstQuery * query)
{
  GstClockTime min_latency, max_latency;
  gboolean live;

  if (!gst_pad_peer_query (base->sinkpad, query))
    return FALSE;
  gst_query_parse_latency (query, &live, &min_latency, &max_latency);
  if (live) {
    min_latency += LIVE_EXTRA_LATENCY;
    if (GST_CLOCK_TIME_IS_VALID (max_latency))
      max_latency += LIVE_EXTRA_LATENCY;
    gst_query_set_latency (query, live, min_latency, max_latency);
  }
  return TRUE;
}

/* Takes the group id from upstream's stream-start if there is one, so that the output belongs to
   the same group as its source. Without that event an id is generated once and then kept, as the
   caller's flag shows it is already there. */
void
mpegts_base_update_group_id (MpegTSBase * base, gboolean * have_group_id,
    guint * group_id)
{
  GstEvent *event;

  event = gst_pad_get_sticky_event (base->sinkpad, GST_EVENT_STREAM_START, 0);
  if (event) {
    *have_group_id = gst_event_parse_group_id (event, group_id);
    gst_event_unref (event);
  } else if (!*have_group_id) {
    *have_group_id = TRUE;
    *group_id = gst_util_group_id_next ();
  }
}

/* --- Data */

static void
mpegts_base_query_latency (MpegTSBase * base)
{
  GstQuery *query = gst_query_new_latency ();

  if (gst_pad_peer_query (base->sinkpad, query)) {
    gst_query_parse_latency (query, &base->upstream_live, NULL, NULL);
    GST_DEBUG_OBJECT (base, "upstream live: %d", base->upstream_live);
  } else {
    GST_WARNING_OBJECT (base, "Failed to query upstream latency");
  }
  gst_query_unref (query);
  /* Set on failure as well, so upstream is asked once after each reset and not for each buffer. */
  base->queried_latency = TRUE;
}

/* Feeds a buffer to the packetizer and routes each complete packet by its PID. Used as the chain
   function in push mode and called directly by mpegts_base_loop() in pull mode. A packet split
   between buffers waits in the packetizer for the next call. The loop ends when no whole packet is
   left or the subclass returns something other than GST_FLOW_OK. */
static GstFlowReturn
mpegts_base_chain (G_GNUC_UNUSED GstPad * pad, GstObject * parent,
    GstBuffer * buf)
{
  MpegTSBase *base = GST_MPEGTS_BASE (parent);
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  MpegTSPacketizer2 *packetizer = base->packetizer;
  MpegTSPacketizerPacket packet;
  MpegTSPacketizerPacketReturn pret;
  GstFlowReturn res = GST_FLOW_OK;

  if (G_UNLIKELY (!base->queried_latency))
    mpegts_base_query_latency (base);

  /* The packetizer takes over the buffer, so a second reference is needed to hand it to input_done
     at the end. */
  if (klass->input_done)
    gst_buffer_ref (buf);

  mpegts_packetizer_push (packetizer, buf);

  while (res == GST_FLOW_OK) {
    pret = mpegts_packetizer_next_packet (packetizer, &packet);
    if (G_UNLIKELY (pret == PACKET_NEED_MORE))
      break;
    if (G_UNLIKELY (pret == PACKET_BAD)) {
      /* Each packet obtained is cleared before the next one is asked for, also a bad one, which is
         skipped without stopping the stream. */
      mpegts_packetizer_clear_packet (packetizer, &packet);
      continue;
    }

    /* The bitmaps are read anew for each packet, since a PAT or PMT handled earlier in this same
       loop may have changed them. No payload is required here: a packet with only an adaptation
       field can still carry a PCR. */
    if (MPEGTS_BIT_IS_SET (base->is_pes, packet.pid)) {
      if (base->push_data)
        res = klass->push (base, &packet, NULL);
    } else if (packet.payload
        && MPEGTS_BIT_IS_SET (base->known_psi, packet.pid)) {
      GList *others = NULL, *item;
      GstMpegtsSection *section;

      section = mpegts_packetizer_push_section (packetizer, &packet, &others);
      /* The first section travels with the packet to the subclass. */
      if (section) {
        /* mpegts_base_handle_psi() drops one reference, and the subclass still gets the section
           with the packet below. This extra one is released after that push. */
        gst_mpegts_section_ref (section);
        mpegts_base_handle_psi (base, section);
      }
      for (item = others; item; item = item->next)
        mpegts_base_handle_psi (base, item->data);
      /* Frees only the list cells; each section in it was released by mpegts_base_handle_psi(). */
      g_list_free (others);

      if (base->push_section)
        res = klass->push (base, &packet, section);
      if (section)
        gst_mpegts_section_unref (section);
    } else if (packet.payload && packet.pid != MPEGTS_MAX_PID) {
      GST_LOG ("PID 0x%04x is neither PES nor known PSI, dropped", packet.pid);
    }

    mpegts_packetizer_clear_packet (packetizer, &packet);
  }

  if (klass->input_done) {
    if (res == GST_FLOW_OK)
      return klass->input_done (base, buf);
    /* On a flow error input_done is not called, so the reference taken for it is dropped here. */
    gst_buffer_unref (buf);
  }
  return res;
}

/* Reads the first and the last PCRs of the file so that byte offsets map to
 * times; also finds the first sync point. */
static GstFlowReturn
mpegts_base_scan (MpegTSBase * base)
{
  MpegTSPacketizer2 *packetizer = base->packetizer;
  GstFlowReturn ret = GST_FLOW_OK;
  GstBuffer *buf = NULL;
  MpegTSPacketizerPacketReturn pret;
  guint initial_pcr_seen;
  gint64 upstream_size;
  guint64 scan_offset;
  gboolean done = FALSE;
  guint i;

  GST_DEBUG ("Scanning for initial sync point");

  for (i = 0; i < SCAN_MAX_CHUNKS && !done; i++) {
    /* Chunks are read back to back from offset 0, the i-th at i * 65536. An end of stream on the
       very first one means an empty file and is returned as it is. */
    ret = gst_pad_pull_range (base->sinkpad, (guint64) i * SCAN_CHUNK_SIZE,
        SCAN_CHUNK_SIZE, &buf);
    /* A short file ends the forward scan with the PCRs it holds. */
    if (ret == GST_FLOW_EOS && i > 0) {
      ret = GST_FLOW_OK;
      break;
    }
    if (G_UNLIKELY (ret != GST_FLOW_OK))
      goto beach;

    mpegts_packetizer_push (packetizer, buf);
    /* The packetizer owns the buffer now. The pointer must be NULL again before the next pull,
       because gst_pad_pull_range() fills a buffer that it is given instead of allocating one. */
    buf = NULL;

    if (mpegts_packetizer_has_packets (packetizer)) {
      /* Recorded once, at the first sync point: streaming starts from this offset, and the packet
         size sets the length of later reads. */
      if (base->seek_offset == (guint64) - 1) {
        base->seek_offset = packetizer->offset;
        base->packetsize = packetizer->packet_size;
        GST_DEBUG ("First sync point at offset %" G_GUINT64_FORMAT,
            base->seek_offset);
      }
      while (!done) {
        pret = mpegts_packetizer_process_next_packet (packetizer);
        if (pret == PACKET_NEED_MORE)
          break;
        if (pret != PACKET_BAD
            && mpegts_packetizer_get_seen_pcr (packetizer) >= SCAN_WANTED_PCRS)
          done = TRUE;
      }
    }
  }

  /* Kept as the mark for the backward scan: a count above it shows that a PCR was met there too. */
  initial_pcr_seen = mpegts_packetizer_get_seen_pcr (packetizer);
  if (G_UNLIKELY (initial_pcr_seen == 0)) {
    mpegts_packetizer_clear (packetizer);
    GST_WARNING ("Couldn't find any PCR within the first %d bytes",
        SCAN_CHUNK_SIZE * SCAN_MAX_CHUNKS);
    return GST_FLOW_ERROR;
  }
  GST_DEBUG ("Seen %d initial PCR", initial_pcr_seen);

  /* The last PCR: read backwards from the end, within the file. */
  if (gst_pad_peer_query_duration (base->sinkpad, GST_FORMAT_BYTES,
          &upstream_size) && upstream_size > 0
      && upstream_size != SCAN_CHUNK_SIZE) {
    /* Windows overlap by ten packets, so packets cut at a window's edge are seen whole in the
       neighbouring one. With 188-byte packets the step is 65536 - 1880 = 63656, and a file of
       200000 bytes is read at 134464, 70808, 7152 and 0. */
    guint64 step = SCAN_CHUNK_SIZE - 10 * base->packetsize;

    scan_offset = upstream_size > SCAN_CHUNK_SIZE ?
        (guint64) upstream_size - SCAN_CHUNK_SIZE : 0;
    done = FALSE;
    while (!done) {
      ret = gst_pad_pull_range (base->sinkpad, scan_offset, SCAN_CHUNK_SIZE,
          &buf);
      if (G_UNLIKELY (ret != GST_FLOW_OK))
        goto beach;

      /* The window lies before the one just read, so leftover bytes must not be joined to the new
         data. */
      mpegts_packetizer_clear (packetizer);
      mpegts_packetizer_push (packetizer, buf);
      buf = NULL;

      while (!done) {
        pret = mpegts_packetizer_process_next_packet (packetizer);
        if (pret == PACKET_NEED_MORE)
          break;
        if (mpegts_packetizer_get_seen_pcr (packetizer) > initial_pcr_seen) {
          GST_DEBUG ("Got last PCR");
          done = TRUE;
        }
      }
      /* A file without a later PCR ends the scan at its start. */
      if (scan_offset == 0)
        break;
      /* The comparison comes before the subtraction because the offset is unsigned and would wrap
         round below 0. */
      scan_offset = scan_offset > step ? scan_offset - step : 0;
    }
  }

beach:
  /* Data from the scan is thrown away on success too; streaming reads it again from seek_offset. */
  mpegts_packetizer_clear (packetizer);
  return ret;
}

/* One pass of the pull-mode task: scan, leave the seeking state, or read and process one block.
   The task calls it repeatedly until the error path pauses it. */
static void
mpegts_base_loop (MpegTSBase * base)
{
  MpegTSBaseClass *klass = GST_MPEGTS_BASE_GET_CLASS (base);
  GstFlowReturn ret = GST_FLOW_ERROR;

  switch (base->mode) {
    case BASE_MODE_SCANNING:
      ret = mpegts_base_scan (base);
      if (G_UNLIKELY (ret != GST_FLOW_OK))
        goto error;
      base->mode = BASE_MODE_STREAMING;
      GST_DEBUG ("Changing to Streaming");
      break;
    case BASE_MODE_SEEKING:
      /* The new offset was stored by the seek before it restarted the task, so this pass only
         changes the mode and the next one reads. */
      base->mode = BASE_MODE_STREAMING;
      break;
    case BASE_MODE_STREAMING:{
      GstBuffer *buf = NULL;

      /* Asks for 100 packets at a time, 18800 bytes when they are 188 bytes long. */
      ret = gst_pad_pull_range (base->sinkpad, base->seek_offset,
          100 * base->packetsize, &buf);
      if (G_UNLIKELY (ret != GST_FLOW_OK))
        goto error;
      /* Advances by what was received, as the last block of a file may be shorter than requested. */
      base->seek_offset += gst_buffer_get_size (buf);
      ret = mpegts_base_chain (base->sinkpad, GST_OBJECT_CAST (base), buf);
      if (G_UNLIKELY (ret != GST_FLOW_OK))
        goto error;
      break;
    }
    case BASE_MODE_PUSHING:
      GST_WARNING ("wrong BASE_MODE_PUSHING mode in pull loop");
      break;
  }
  return;

/* The task is paused for each reason, but only some are reported. GST_FLOW_FLUSHING (-2) is
   neither GST_FLOW_NOT_LINKED (-1) nor below GST_FLOW_EOS (-3), so a flushing seek or a shutdown
   pauses quietly. GST_FLOW_NOT_NEGOTIATED (-4) and GST_FLOW_ERROR (-5) post an error. */
error:
  GST_DEBUG_OBJECT (base, "Pausing task, reason %s", gst_flow_get_name (ret));
  if (ret == GST_FLOW_EOS) {
    /* A FALSE result means that no pad could take the end of stream. Only an error message can
       then tell the application that playback is over. */
    if (!klass->push_event (base, gst_event_new_eos ()))
      GST_ELEMENT_ERROR (base, STREAM, FAILED,
          ("Internal data stream error."),
          ("No program activated before EOS"));
  } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
    GST_ELEMENT_ERROR (base, STREAM, FAILED,
        ("Internal data stream error."),
        ("stream stopped, reason %s", gst_flow_get_name (ret)));
    /* Sent after the error message, so the cause is on the bus first, and elements downstream
       still finish instead of waiting for data. */
    klass->push_event (base, gst_event_new_eos ());
  }
  gst_pad_pause_task (base->sinkpad);
}
