/* "tsparse": passes an MPEG transport stream through unchanged on "src" and
 * hands out the transport packets of single programs on request pads
 * "program_%u" (a name without a number gets every packet). The TS base
 * hands packets to the element only while program pads exist.
 */
#include "mpegtsparse.h"

#include <stdio.h>
#include <string.h>

/* Data takes two paths through this element. Whole input buffers go through
   mpegts_parse_input_done() to "src", while single packets go through mpegts_parse_push(), which
   copies them to the program pads that want them. Both wait on parse->first: prepare_src_pad()
   clears it once the packet size is known and the stream-start, caps and segment can go out.
   Requesting a pad or starting a program links a pad with its program record, and releasing or
   stopping unlinks them. The object lock guards the pad list, the pads' private data and these
   links, and is dropped while data or events are pushed. */
GST_DEBUG_CATEGORY_STATIC (mpegts_parse_debug);
#define GST_CAT_DEFAULT mpegts_parse_debug

#define PROGRAM_PAD_PREFIX "program_"

/* The program record of the TS base with the pad that serves it. */
typedef struct _MpegTSParsePad MpegTSParsePad;

/* Pad and program point at each other, so whichever goes first must clear the other's pointer.
   mpegts_parse_pad_removed() and mpegts_parse_program_stopped() do this under the object lock. */
typedef struct
{
  /* Must stay the first member: the element casts the base's MpegTSBaseProgram pointers straight
     to this type. */
  MpegTSBaseProgram program;
  MpegTSParsePad *tspad;
} MpegTSParseProgram;

/* The element-private data of a program pad. */
struct _MpegTSParsePad
{
  /* Plain pointer without a reference of its own; the element keeps the pad alive, and this record
     is freed when the pad is removed. */
  GstPad *pad;
  /* -1: every program */
  gint program_number;
  /* the active program of that number, or NULL */
  MpegTSParseProgram *program;
  /* the current packet has been handled for this pad */
  gboolean pushed;
  GstFlowReturn flow_return;
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/mpegts, " "systemstream = (boolean) true "));

static GstStaticPadTemplate program_template =
GST_STATIC_PAD_TEMPLATE ("program_%u", GST_PAD_SRC,
    GST_PAD_REQUEST,
    GST_STATIC_CAPS ("video/mpegts, " "systemstream = (boolean) true "));

/* G_DEFINE_TYPE registers its first argument as the GType name, which must be unique within the
   process, and appends "Class" to it for the class struct. Hence the pair of aliases. */
typedef MpegTSParse2 PelloroMpegTSParse2;
typedef MpegTSParse2Class PelloroMpegTSParse2Class;

static GstPad *mpegts_parse_request_new_pad (GstElement * element,
    GstPadTemplate * templ, const gchar * name, const GstCaps * caps);
static void mpegts_parse_release_pad (GstElement * element, GstPad * pad);
static void mpegts_parse_pad_removed (GstElement * element, GstPad * pad);

static void mpegts_parse_reset (MpegTSBase * base);
static GstFlowReturn mpegts_parse_push (MpegTSBase * base,
    MpegTSPacketizerPacket * packet, GstMpegtsSection * section);
static gboolean push_event (MpegTSBase * base, GstEvent * event);
static void mpegts_parse_program_started (MpegTSBase * base,
    MpegTSBaseProgram * program);
static void mpegts_parse_program_stopped (MpegTSBase * base,
    MpegTSBaseProgram * program);
static GstFlowReturn mpegts_parse_input_done (MpegTSBase * base,
    GstBuffer * buffer);

static gboolean mpegts_parse_src_pad_query (GstPad * pad, GstObject * parent,
    GstQuery * query);
static GstEvent *segment_event (MpegTSBase * base);
static void drop_pending (MpegTSParse2 * parse);
static void prepare_src_pad (MpegTSBase * base, MpegTSParse2 * parse);

G_DEFINE_TYPE (PelloroMpegTSParse2, mpegts_parse, GST_TYPE_MPEGTS_BASE);

static void
mpegts_parse_finalize (GObject * object)
{
  drop_pending (GST_MPEGTS_PARSE (object));

  G_OBJECT_CLASS (mpegts_parse_parent_class)->finalize (object);
}

static void
mpegts_parse_class_init (MpegTSParse2Class * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  MpegTSBaseClass *ts_class = GST_MPEGTS_BASE_CLASS (klass);

  gobject_class->finalize = mpegts_parse_finalize;

  /* Default handler of the element's pad-removed signal, so it runs for every pad taken off the
     element, the fixed ones included, and has to sort those out itself. */
  element_class->pad_removed = mpegts_parse_pad_removed;
  element_class->request_new_pad =
      GST_DEBUG_FUNCPTR (mpegts_parse_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR (mpegts_parse_release_pad);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class,
      &program_template);

  gst_element_class_set_static_metadata (element_class,
      "MPEG transport stream parser", "Codec/Parser",
      "Parses MPEG2 transport streams", "Pelloro developers");

  ts_class->reset = GST_DEBUG_FUNCPTR (mpegts_parse_reset);
  ts_class->push = GST_DEBUG_FUNCPTR (mpegts_parse_push);
  ts_class->push_event = GST_DEBUG_FUNCPTR (push_event);
  ts_class->program_started = GST_DEBUG_FUNCPTR (mpegts_parse_program_started);
  ts_class->program_stopped = GST_DEBUG_FUNCPTR (mpegts_parse_program_stopped);
  ts_class->input_done = GST_DEBUG_FUNCPTR (mpegts_parse_input_done);
}

static void
mpegts_parse_init (MpegTSParse2 * parse)
{
  MpegTSBase *base = (MpegTSBase *) parse;

  /* Program records must have room for the tspad link behind the base part, since the program
     callbacks write to it through a cast. */
  base->program_size = sizeof (MpegTSParseProgram);
  /* Nothing reaches the element until a program pad asks for it. */
  base->push_data = FALSE;
  base->push_section = FALSE;

  parse->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  gst_element_add_pad (GST_ELEMENT_CAST (parse), parse->srcpad);
  parse->srcpads = NULL;
  parse->pending = NULL;
  parse->first = TRUE;
  parse->have_group_id = FALSE;
  parse->group_id = G_MAXUINT;
}

static void
mpegts_parse_reset (MpegTSBase * base)
{
  MpegTSParse2 *parse = (MpegTSParse2 *) base;

  /* NIT, SDT, EIT, RST, TDT, DIT, SIT and the reserved DVB PIDs: their
   * sections come along on the program pads. */
  MPEGTS_BIT_SET (base->known_psi, 0x0001);
  MPEGTS_BIT_SET (base->known_psi, 0x0010);
  MPEGTS_BIT_SET (base->known_psi, 0x0011);
  MPEGTS_BIT_SET (base->known_psi, 0x0012);
  MPEGTS_BIT_SET (base->known_psi, 0x0013);
  MPEGTS_BIT_SET (base->known_psi, 0x0016);
  MPEGTS_BIT_SET (base->known_psi, 0x001C);
  MPEGTS_BIT_SET (base->known_psi, 0x001D);
  MPEGTS_BIT_SET (base->known_psi, 0x001E);
  MPEGTS_BIT_SET (base->known_psi, 0x001F);

  /* Makes the next input go through prepare_src_pad() again, so a new stream gets its own
     stream-start, caps and segment. Forgetting the group id makes push_stream_start() ask the base
     for one afresh. */
  parse->first = TRUE;
  parse->have_group_id = FALSE;
  parse->group_id = G_MAXUINT;
  drop_pending (parse);
}

/* --- Program pads */

static void
push_stream_start (MpegTSParse2 * parse, GstPad * pad, const gchar * id)
{
  /* The id tells the streams of one element apart: "src" uses "multi-program", a pad named
     "program_12" uses "12". */
  gchar *stream_id = gst_pad_create_stream_id (pad, GST_ELEMENT_CAST (parse),
      id);
  GstEvent *event = gst_event_new_stream_start (stream_id);

  /* All pads share the group of the input's stream-start, or one of ours. */
  mpegts_base_update_group_id ((MpegTSBase *) parse, &parse->have_group_id,
      &parse->group_id);
  if (parse->have_group_id)
    gst_event_set_group_id (event, parse->group_id);
  /* The event is consumed by the push but holds its own copy of the stream id, so the string is
     still ours to free. */
  gst_pad_push_event (pad, event);
  g_free (stream_id);
}

/* The pad serving program_number, first in list order; with the object
 * lock. */
static MpegTSParsePad *
find_pad_for_program (MpegTSParse2 * parse, gint program_number)
{
  GList *item;

  for (item = parse->srcpads; item; item = item->next) {
    MpegTSParsePad *tspad = gst_pad_get_element_private (item->data);

    if (tspad->program_number == program_number)
      return tspad;
  }
  return NULL;
}

/* Builds the pad and its private record, links it to the program if that is already active, and
   only then lets the streaming thread see it. If the program is unknown or not yet active, the
   link is left to mpegts_parse_program_started(). */
static GstPad *
mpegts_parse_request_new_pad (GstElement * element, GstPadTemplate * templ,
    const gchar * padname, G_GNUC_UNUSED const GstCaps * caps)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (element);
  MpegTSBase *base = (MpegTSBase *) parse;
  MpegTSBaseProgram *program;
  MpegTSParsePad *tspad;
  gint program_num = -1;
  const gchar *number;
  gboolean joins_late;
  GstPad *pad;

  if (templ == NULL || padname == NULL) {
    g_warning ("tsparse: program pads need the template and a name");
    return NULL;
  }
  /* The prefix has 8 characters, so "program_12" leaves "12" and program 12. "program_" leaves an
     empty string, sscanf() converts nothing and the number stays -1, meaning every packet. Shorter
     names also count as empty, which avoids pointing past their end. */
  number = strlen (padname) >= strlen (PROGRAM_PAD_PREFIX) ?
      padname + strlen (PROGRAM_PAD_PREFIX) : "";
  if (sscanf (number, "%d", &program_num) != 1)
    program_num = -1;
  GST_DEBUG_OBJECT (parse, "padname:%s, program:%d", padname, program_num);

  pad = gst_pad_new_from_template (templ, padname);
  gst_pad_set_query_function (pad,
      GST_DEBUG_FUNCPTR (mpegts_parse_src_pad_query));

  tspad = g_new0 (MpegTSParsePad, 1);
  tspad->pad = pad;
  tspad->program_number = program_num;
  tspad->pushed = FALSE;
  tspad->flow_return = GST_FLOW_NOT_LINKED;
  /* Has to be set before the pad enters srcpads: the loops over that list use the private data
     without checking it for NULL. */
  gst_pad_set_element_private (pad, tspad);

  GST_OBJECT_LOCK (parse);
  program = program_num >= 0 ?
      mpegts_base_get_program (base, program_num) : NULL;
  if (program && program->active) {
    tspad->program = (MpegTSParseProgram *) program;
    tspad->program->tspad = tspad;
  }
  parse->srcpads = g_list_append (parse->srcpads, pad);
  /* From here on the base delivers packets and sections. Set under the same lock as the list
     change, so the flags stay in step with whether srcpads is empty. */
  base->push_data = TRUE;
  base->push_section = TRUE;
  GST_OBJECT_UNLOCK (parse);

  /* An inactive pad refuses events, so activation comes before stream-start. */
  gst_pad_set_active (pad, TRUE);
  push_stream_start (parse, pad, number);
  /* A pad that joins later starts where "src" is. */
  GST_OBJECT_LOCK (parse);
  joins_late = !parse->first;
  GST_OBJECT_UNLOCK (parse);
  if (joins_late)
    gst_pad_push_event (pad, segment_event (base));
  gst_element_add_pad (element, pad);
  return pad;
}

static void
mpegts_parse_release_pad (GstElement * element, GstPad * pad)
{
  /* Deactivating first makes a push in progress on this pad finish or fail before the pad is taken
     off the element. */
  gst_pad_set_active (pad, FALSE);
  /* The pad-removed handler forgets it. */
  gst_element_remove_pad (element, pad);
}

static void
mpegts_parse_pad_removed (GstElement * element, GstPad * pad)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (element);
  MpegTSBase *base = (MpegTSBase *) parse;
  MpegTSParsePad *tspad;

  /* The sink pad and "src" have no MpegTSParsePad and are not in srcpads. */
  if (gst_pad_get_direction (pad) != GST_PAD_SRC || pad == parse->srcpad)
    return;

  GST_OBJECT_LOCK (parse);
  /* Unlinking, freeing and leaving the list happen in one locked step. The push loop relies on
     this: a pad it still finds in srcpads has valid private data. */
  tspad = gst_pad_get_element_private (pad);
  if (tspad) {
    if (tspad->program)
      tspad->program->tspad = NULL;
    gst_pad_set_element_private (pad, NULL);
    g_free (tspad);
  }
  parse->srcpads = g_list_remove (parse->srcpads, pad);
  if (parse->srcpads == NULL) {
    base->push_data = FALSE;
    base->push_section = FALSE;
  }
  GST_OBJECT_UNLOCK (parse);
}

/* Links a pad that was requested before its program became active. Without such a pad the record
   stays unlinked until a request finds the program active. */
static void
mpegts_parse_program_started (MpegTSBase * base, MpegTSBaseProgram * program)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (base);
  MpegTSParsePad *tspad;

  GST_OBJECT_LOCK (parse);
  tspad = find_pad_for_program (parse, program->program_number);
  if (tspad) {
    tspad->program = (MpegTSParseProgram *) program;
    tspad->program->tspad = tspad;
  }
  GST_OBJECT_UNLOCK (parse);
}

static void
mpegts_parse_program_stopped (MpegTSBase * base, MpegTSBaseProgram * program)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (base);
  MpegTSParsePad *tspad;

  GST_OBJECT_LOCK (parse);
  tspad = find_pad_for_program (parse, program->program_number);
  if (tspad) {
    /* Cuts the link on both sides, so the pad no longer reads the stopped program's streams. The
       pad itself stays and can be linked again when a program with that number starts. */
    tspad->program = NULL;
    ((MpegTSParseProgram *) program)->tspad = NULL;
  }
  GST_OBJECT_UNLOCK (parse);
}

/* --- Packets */

/* Whether the packet goes out on the pad; with the object lock. */
static gboolean
pad_wants_packet (MpegTSBase * base, MpegTSParsePad * tspad,
    MpegTSPacketizerPacket * packet, GstMpegtsSection * section)
{
  if (tspad->program_number == -1)
    return TRUE;
  /* Sections go out once the PAT names the program, so that the PAT that
   * names it, ahead of its PMT, is part of the program's stream. */
  if (section) {
    /* For a pad on program 5, nothing passes until the base knows program 5. Then a PAT (table
       0x00) passes, a PMT (table 0x02) with extension 5 passes and one with extension 6 does not. */
    if (tspad->program == NULL
        && mpegts_base_get_program (base, tspad->program_number) == NULL)
      return FALSE;
    /* Of the PMTs, only the program's own. */
    return section->table_id != 0x02
        || section->subtable_extension == tspad->program_number;
  }
  /* Packets without a section belong to the pad if their PID is one of the linked program's
     streams; with no linked program they are left out. */
  return tspad->program
      && tspad->program->program.streams[packet->pid] != NULL;
}

/* Copies the 188 bytes from the sync byte on, because the packet only points into the packetizer's
   mapping and is valid just until it is cleared. With 192-byte input packets, the 4 extra bytes
   therefore do not reach the program pads. */
static GstFlowReturn
push_packet (GstPad * pad, MpegTSPacketizerPacket * packet)
{
  gsize size = packet->data_end - packet->data_start;
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, size, NULL);

  gst_buffer_fill (buffer, 0, packet->data_start, size);
  return gst_pad_push (pad, buffer);
}

static GstFlowReturn
mpegts_parse_push (MpegTSBase * base, MpegTSPacketizerPacket * packet,
    GstMpegtsSection * section)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (base);
  GstFlowReturn ret;
  guint32 cookie;
  GList *item;

  /* The program pads' segment goes ahead of their first packet. */
  if (G_UNLIKELY (parse->first))
    prepare_src_pad (base, parse);

  GST_OBJECT_LOCK (parse);
  /* Clears the marks of the previous packet. They let the loop below restart from the head of the
     list without sending this packet twice to a pad. */
  for (item = parse->srcpads; item; item = item->next) {
    MpegTSParsePad *tspad = gst_pad_get_element_private (item->data);

    tspad->pushed = FALSE;
    tspad->flow_return = GST_FLOW_NOT_LINKED;
  }
  /* Not-linked is reported only if every pad handled says so. The first pad that returns OK turns
     the result to OK, and so does a pad that did not want the packet, since its pad_ret stays OK. */
  ret = parse->srcpads ? GST_FLOW_NOT_LINKED : GST_FLOW_OK;
  cookie = GST_ELEMENT_CAST (parse)->pads_cookie;

  item = parse->srcpads;
  while (item) {
    GstPad *pad = item->data;
    MpegTSParsePad *tspad = gst_pad_get_element_private (pad);
    GstFlowReturn pad_ret = GST_FLOW_OK;
    gboolean wanted;

    if (tspad->pushed) {
      item = item->next;
      continue;
    }
    wanted = pad_wants_packet (base, tspad, packet, section);
    /* The reference keeps the pad alive while the lock is released. The push must run unlocked,
       because downstream may call back into the element, for instance to release a pad. */
    gst_object_ref (pad);
    GST_OBJECT_UNLOCK (parse);

    if (wanted)
      pad_ret = push_packet (pad, packet);

    GST_OBJECT_LOCK (parse);
    /* A pad released meanwhile took its private data along. */
    if (g_list_find (parse->srcpads, pad)) {
      tspad->flow_return = pad_ret;
      tspad->pushed = TRUE;
    }
    /* Dropping what may be the last reference can dispose of the pad, which must not happen under
       the element's lock. */
    GST_OBJECT_UNLOCK (parse);
    gst_object_unref (pad);
    GST_OBJECT_LOCK (parse);

    if (pad_ret != GST_FLOW_OK && pad_ret != GST_FLOW_NOT_LINKED) {
      ret = pad_ret;
      break;
    }
    if (ret == GST_FLOW_NOT_LINKED)
      ret = pad_ret;

    /* The cookie changes when pads are added to or removed from the element, so the saved list
       position can't be relied on. The walk restarts at the head; pads already marked as pushed
       are skipped and a new pad, whose mark is FALSE, still gets this packet. */
    if (cookie != GST_ELEMENT_CAST (parse)->pads_cookie) {
      GST_DEBUG_OBJECT (parse, "resync");
      cookie = GST_ELEMENT_CAST (parse)->pads_cookie;
      item = parse->srcpads;
    } else {
      item = g_list_find (parse->srcpads, pad);
      item = item ? item->next : NULL;
    }
  }
  GST_OBJECT_UNLOCK (parse);
  return ret;
}

/* The base's segment: BYTES when none came (pull mode, or bytes read before
 * any segment). */
static GstEvent *
segment_event (MpegTSBase * base)
{
  GstSegment segment;

  gst_segment_copy_into (&base->segment, &segment);
  if (segment.format == GST_FORMAT_UNDEFINED)
    gst_segment_init (&segment, GST_FORMAT_BYTES);
  return gst_event_new_segment (&segment);
}

/* Stream-start, caps with the packet size and the segment on "src", once
 * the packet size is known; the program pads get the segment too, which
 * upstream never sends in pull mode. */
static void
prepare_src_pad (MpegTSBase * base, MpegTSParse2 * parse)
{
  GstEvent *segment;
  GList *pads = NULL, *item;
  GstCaps *caps;

  /* Leaves parse->first set, which is how callers learn that it is too early; they try again with
     the next input. */
  if (base->packetizer->packet_size == 0)
    return;

  /* Stream-start, caps, segment is the order GStreamer requires ahead of the first buffer. */
  push_stream_start (parse, parse->srcpad, "multi-program");
  caps = gst_caps_new_simple ("video/mpegts",
      "systemstream", G_TYPE_BOOLEAN, TRUE,
      "packetsize", G_TYPE_INT, (gint) base->packetizer->packet_size, NULL);
  gst_pad_set_caps (parse->srcpad, caps);
  gst_caps_unref (caps);

  segment = segment_event (base);
  /* Taking the pad list and clearing first under one lock leaves no gap: a pad already listed gets
     the segment here, and one added later sees first cleared and sends its own. The references
     allow pushing after unlocking. */
  GST_OBJECT_LOCK (parse);
  for (item = parse->srcpads; item; item = item->next)
    pads = g_list_prepend (pads, gst_object_ref (item->data));
  parse->first = FALSE;
  GST_OBJECT_UNLOCK (parse);
  for (item = pads; item; item = item->next)
    gst_pad_push_event (item->data, gst_event_ref (segment));
  g_list_free_full (pads, gst_object_unref);
  gst_pad_push_event (parse->srcpad, segment);
}

static void
drop_pending (MpegTSParse2 * parse)
{
  g_list_free_full (parse->pending, (GDestroyNotify) gst_buffer_unref);
  parse->pending = NULL;
}

/* Takes over the buffer: it is pushed, queued or released on every path. */
static GstFlowReturn
mpegts_parse_input_done (MpegTSBase * base, GstBuffer * buffer)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (base);
  GstFlowReturn ret = GST_FLOW_OK;

  if (G_UNLIKELY (parse->first)) {
    prepare_src_pad (base, parse);
    /* Nothing goes out before the caps: a few packets more tell the size. */
    if (parse->first) {
      parse->pending = g_list_append (parse->pending, buffer);
      return GST_FLOW_OK;
    }
  }
  /* Queued input goes out first and in arrival order: with A and B waiting and C arriving, "src"
     sees A, B, C. Each buffer leaves the list before its push, since the push consumes it. */
  while (parse->pending && ret == GST_FLOW_OK) {
    GstBuffer *earlier = parse->pending->data;

    parse->pending = g_list_delete_link (parse->pending, parse->pending);
    ret = gst_pad_push (parse->srcpad, earlier);
  }
  if (ret != GST_FLOW_OK) {
    /* The failed push consumed only the earlier buffer, so this one must be released here. */
    gst_buffer_unref (buffer);
    return ret;
  }
  return gst_pad_push (parse->srcpad, buffer);
}

/* --- Events and queries */

static gboolean
push_event (MpegTSBase * base, GstEvent * event)
{
  MpegTSParse2 *parse = GST_MPEGTS_PARSE (base);
  GList *pads = NULL, *item;

  /* Buffers held back from before the flush must not come out after it. */
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    drop_pending (parse);
  if (G_UNLIKELY (parse->first)) {
    /* "src" gets its segment once the caps are known. */
    if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
      /* The handler owns the event, so a held-back segment is released here; prepare_src_pad()
         later builds one from base->segment for "src" and the program pads alike. */
      gst_event_unref (event);
      return TRUE;
    }
    prepare_src_pad (base, parse);
  }

  /* The pushes work on a referenced copy of the list, so they run without the lock and pads may
     come or go meanwhile. Prepending and then reversing keeps the order of srcpads. */
  GST_OBJECT_LOCK (parse);
  for (item = parse->srcpads; item; item = item->next)
    pads = g_list_prepend (pads, gst_object_ref (item->data));
  GST_OBJECT_UNLOCK (parse);
  pads = g_list_reverse (pads);

  for (item = pads; item; item = item->next)
    gst_pad_push_event (item->data, gst_event_ref (event));
  g_list_free_full (pads, gst_object_unref);

  /* Each program pad received its own reference; this last push gives away the one passed in. */
  gst_pad_push_event (parse->srcpad, event);
  return TRUE;
}

/* Installed on the program pads. The base answers latency, and other queries get GStreamer's
   default handling. */
static gboolean
mpegts_parse_src_pad_query (GstPad * pad, GstObject * parent,
    GstQuery * query)
{
  MpegTSBase *base = GST_MPEGTS_BASE (parent);
  gboolean res;

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_LATENCY:
      res = mpegts_base_query_src_latency (base, query);
      break;
    default:
      res = gst_pad_query_default (pad, parent, query);
      break;
  }
  return res;
}

gboolean
gst_mpegtsparse_plugin_init (GstPlugin * plugin)
{
  GST_DEBUG_CATEGORY_INIT (mpegts_parse_debug, "tsparse", 0,
      "MPEG transport stream parser");

  /* With rank NONE, autoplugging elements such as decodebin pass it over; it has to be created by
     name. */
  return gst_element_register (plugin, "tsparse", GST_RANK_NONE,
      GST_TYPE_MPEGTS_PARSE);
}
