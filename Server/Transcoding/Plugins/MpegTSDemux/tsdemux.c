/* "tsdemux": demultiplexes one program of an MPEG transport stream. Each
 * elementary stream gets a source pad with caps from its stream type and
 * descriptors; PES packets are put together from the transport packets,
 * timed against the program's PCR and pushed after a segment. Subtitle pads
 * are kept moving with gap events. No-more-pads is never signalled: a PMT
 * update may add a stream at any time.
 */
#include "tsdemux.h"

#include <string.h>

#include <gst/pbutils/pbutils.h>
#include <gst/tag/tag.h>

#include "pesparse.h"

GST_DEBUG_CATEGORY_STATIC (ts_demux_debug);
#define GST_CAT_DEFAULT ts_demux_debug

/* Registration descriptor format identifiers */
#define DRF_ID_HDMV 0x48444D56
#define DRF_ID_TSHV 0x54534856
#define DRF_ID_AC3  0x41432D33
#define DRF_ID_GA94 0x47413934
#define DRF_ID_DRAC 0x64726163
#define DRF_ID_VC1  0x56432D31
#define DRF_ID_DTS1 0x44545331
#define DRF_ID_DTS2 0x44545332
#define DRF_ID_DTS3 0x44545333
#define DRF_ID_BSSD 0x42535344
#define DRF_ID_HEVC 0x48455643

/* Descriptor tags */
#define DESC_ISO_639_LANGUAGE 0x0A
#define DESC_DVB_SUBTITLING   0x59
#define DESC_DVB_AC3          0x6A
#define DESC_DVB_ENHANCED_AC3 0x7A
#define DESC_AC3_AUDIO_STREAM 0x81

/* Lies outside the range of the four-bit counter, 0 to 15, so no packet can ever carry it. */
#define CONTINUITY_UNSET 255
#define MAX_CONTINUITY 15

/* Payload buffer of a PES whose header announces no length */
#define DEFAULT_ALLOCATED_SIZE 8192

/* A sparse stream is kept within this of the media with gap events. */
#define SPARSE_GAP_LAG GST_SECOND
/* The longest single gap event; a longer lag is made up with several of them. */
#define MAX_GAP_DURATION GST_SECOND

enum
{
  PROP_0,
  PROP_PROGRAM_NUMBER,
  PROP_EMIT_STATS
};

/* With -1 the first program that starts is taken, see gst_ts_demux_program_started(). */
#define DEFAULT_PROGRAM_NUMBER -1
#define DEFAULT_EMIT_STATS FALSE

/* Set together with the caps of a stream; it selects the pad template and through it the pad's
   name. PAD_NONE has no template, so every branch that returns caps must set another kind. */
typedef enum
{
  PAD_NONE,
  PAD_VIDEO,
  PAD_AUDIO,
  PAD_SUBPICTURE,
  PAD_PRIVATE
} TSDemuxPadKind;

static GstStaticPadTemplate video_template =
GST_STATIC_PAD_TEMPLATE ("video_%04x", GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS ("video/mpeg, "
        "mpegversion = (int) { 1, 2, 4 }, "
        "systemstream = (boolean) FALSE; "
        "video/x-h264,stream-format=(string)byte-stream,"
        "alignment=(string)nal;"
        "video/x-dirac;"
        "video/x-wmv," "wmvversion = (int) 3, " "format = (string) WVC1"));

static GstStaticPadTemplate audio_template =
GST_STATIC_PAD_TEMPLATE ("audio_%04x",
    GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS ("audio/mpeg, "
        "mpegversion = (int) 1;"
        "audio/mpeg, "
        "mpegversion = (int) 2, "
        "stream-format = (string) adts; "
        "audio/mpeg, "
        "mpegversion = (int) 4, "
        "stream-format = (string) loas; "
        "audio/x-lpcm, "
        "width = (int) { 16, 20, 24 }, "
        "rate = (int) { 48000, 96000 }, "
        "channels = (int) [ 1, 8 ], "
        "dynamic_range = (int) [ 0, 255 ], "
        "emphasis = (boolean) { FALSE, TRUE }, "
        "mute = (boolean) { FALSE, TRUE }; "
        "audio/x-ac3; audio/x-eac3;"
        "audio/x-dts;" "audio/x-private-ts-lpcm"));

static GstStaticPadTemplate subpicture_template =
GST_STATIC_PAD_TEMPLATE ("subpicture_%04x",
    GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS ("subpicture/x-pgs; subpicture/x-dvd"));

static GstStaticPadTemplate private_template =
GST_STATIC_PAD_TEMPLATE ("private_%04x",
    GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS_ANY);

/* G_DEFINE_TYPE builds the name of the class structure by adding "Class" to the type name it is
   given, so the instance alias needs the matching class alias. */
typedef GstTSDemux PelloroGstTSDemux;
typedef GstTSDemuxClass PelloroGstTSDemuxClass;

static void gst_ts_demux_dispose (GObject * object);
static void gst_ts_demux_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_ts_demux_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);

static void gst_ts_demux_reset (MpegTSBase * base);
static GstFlowReturn gst_ts_demux_push (MpegTSBase * base,
    MpegTSPacketizerPacket * packet, GstMpegtsSection * section);
static gboolean push_event (MpegTSBase * base, GstEvent * event);
static void gst_ts_demux_program_started (MpegTSBase * base,
    MpegTSBaseProgram * program);
static void gst_ts_demux_program_stopped (MpegTSBase * base,
    MpegTSBaseProgram * program);
static void gst_ts_demux_stream_added (MpegTSBase * base,
    MpegTSBaseStream * stream, MpegTSBaseProgram * program);
static void gst_ts_demux_stream_removed (MpegTSBase * base,
    MpegTSBaseStream * stream);
static void gst_ts_demux_flush (MpegTSBase * base, gboolean hard);
static GstFlowReturn gst_ts_demux_do_seek (MpegTSBase * base,
    GstEvent * event);

static gboolean gst_ts_demux_srcpad_query (GstPad * pad, GstObject * parent,
    GstQuery * query);
static gboolean gst_ts_demux_srcpad_event (GstPad * pad, GstObject * parent,
    GstEvent * event);

static GstFlowReturn gst_ts_demux_push_pending_data (GstTSDemux * demux,
    TSDemuxStream * stream);
static void gst_ts_demux_stream_flush (TSDemuxStream * stream);

G_DEFINE_TYPE (PelloroGstTSDemux, gst_ts_demux, GST_TYPE_MPEGTS_BASE);

static void
gst_ts_demux_class_init (GstTSDemuxClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  MpegTSBaseClass *ts_class = GST_MPEGTS_BASE_CLASS (klass);

  gobject_class->set_property = gst_ts_demux_set_property;
  gobject_class->get_property = gst_ts_demux_get_property;
  gobject_class->dispose = gst_ts_demux_dispose;

  g_object_class_install_property (gobject_class, PROP_PROGRAM_NUMBER,
      g_param_spec_int ("program-number", "Program number",
          "Program Number to demux for (-1 to ignore)", -1, G_MAXINT,
          DEFAULT_PROGRAM_NUMBER,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_EMIT_STATS,
      g_param_spec_boolean ("emit-stats", "Emit statistics",
          "Emit messages for every pcr/opcr/pts/dts", DEFAULT_EMIT_STATS,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &video_template);
  gst_element_class_add_static_pad_template (element_class, &audio_template);
  gst_element_class_add_static_pad_template (element_class,
      &subpicture_template);
  gst_element_class_add_static_pad_template (element_class,
      &private_template);

  gst_element_class_set_static_metadata (element_class,
      "MPEG transport stream demuxer", "Codec/Demuxer",
      "Demuxes MPEG2 transport streams", "Pelloro developers");

  /* The base class drives the demuxer through these hooks: programs and streams are announced
     first, then push gets the transport packets one by one. Events, flushes and seeks come through
     their own hooks. */
  ts_class->reset = GST_DEBUG_FUNCPTR (gst_ts_demux_reset);
  ts_class->push = GST_DEBUG_FUNCPTR (gst_ts_demux_push);
  ts_class->push_event = GST_DEBUG_FUNCPTR (push_event);
  ts_class->program_started = GST_DEBUG_FUNCPTR (gst_ts_demux_program_started);
  ts_class->program_stopped = GST_DEBUG_FUNCPTR (gst_ts_demux_program_stopped);
  ts_class->stream_added = gst_ts_demux_stream_added;
  ts_class->stream_removed = gst_ts_demux_stream_removed;
  ts_class->seek = GST_DEBUG_FUNCPTR (gst_ts_demux_do_seek);
  ts_class->flush = GST_DEBUG_FUNCPTR (gst_ts_demux_flush);
}

static void
gst_ts_demux_init (GstTSDemux * demux)
{
  MpegTSBase *base = (MpegTSBase *) demux;

  /* Streams handed in by the base are cast to TSDemuxStream throughout, so they must be allocated
     at this size. */
  base->stream_size = sizeof (TSDemuxStream);
  base->parse_private_sections = TRUE;
  /* Sections are the base's business alone. */
  base->push_section = FALSE;

  demux->requested_program_number = DEFAULT_PROGRAM_NUMBER;
  demux->program_number = -1;
  demux->emit_statistics = DEFAULT_EMIT_STATS;
  demux->segment_event = NULL;
  demux->update_segment = NULL;
  gst_ts_demux_reset (base);
}

/* Clearing also sets the pointers to NULL. A second call, as dispose may run more than once, finds
   nothing left to unref. */
static void
drop_segment_events (GstTSDemux * demux)
{
  g_clear_pointer (&demux->segment_event, gst_event_unref);
  g_clear_pointer (&demux->update_segment, gst_event_unref);
}

static void
gst_ts_demux_reset (MpegTSBase * base)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);

  /* The undefined segment format is what makes calculate_and_push_newsegment() set up a new
     segment with the next PES. The group id is forgotten too, so pads made later ask for it again. */
  demux->calculate_update_segment = FALSE;
  demux->rate = 1.0;
  gst_segment_init (&demux->segment, GST_FORMAT_UNDEFINED);
  drop_segment_events (demux);
  demux->have_group_id = FALSE;
  demux->group_id = G_MAXUINT;
}

static void
gst_ts_demux_dispose (GObject * object)
{
  drop_segment_events (GST_TS_DEMUX (object));

  G_OBJECT_CLASS (gst_ts_demux_parent_class)->dispose (object);
}

static void
gst_ts_demux_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstTSDemux *demux = GST_TS_DEMUX (object);

  switch (prop_id) {
    case PROP_PROGRAM_NUMBER:
      /* Applies to the next program that starts. */
      demux->requested_program_number = g_value_get_int (value);
      break;
    case PROP_EMIT_STATS:
      demux->emit_statistics = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_ts_demux_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstTSDemux *demux = GST_TS_DEMUX (object);

  switch (prop_id) {
    case PROP_PROGRAM_NUMBER:
      g_value_set_int (value, demux->requested_program_number);
      break;
    case PROP_EMIT_STATS:
      g_value_set_boolean (value, demux->emit_statistics);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

/* --- Programs */

static void
gst_ts_demux_program_started (MpegTSBase * base, MpegTSBaseProgram * program)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);

  GST_DEBUG ("Current program %d, new program %d requested program %d",
      demux->program_number, program->program_number,
      demux->requested_program_number);

  /* A requested number takes only that program. With -1 a program is taken when none is current:
     if program 1 runs and program 2 starts, program 2 is passed over until program 1 has stopped
     and set program_number back to -1. */
  if (demux->requested_program_number == program->program_number
      || (demux->requested_program_number == -1
          && demux->program_number == -1)) {
    GST_LOG ("program %d started", program->program_number);
    demux->program_number = program->program_number;
    demux->program = program;
    /* A program that replaced a running one closes the old segment. */
    demux->calculate_update_segment = !program->initial_program;
  }
}

static void
gst_ts_demux_program_stopped (MpegTSBase * base, MpegTSBaseProgram * program)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);

  /* Stopping a program that was not selected changes nothing here. For the selected one the
     pointer must go, since push, event and query handling all use demux->program after testing it
     for NULL. */
  if (demux->program == program) {
    demux->program = NULL;
    demux->program_number = -1;
  }
}

/* --- Pads */

static void
add_language_tags (TSDemuxStream * stream)
{
  MpegTSBaseStream *bstream = (MpegTSBaseStream *) stream;
  const GstMpegtsDescriptor *desc;
  /* An ISO 639 entry takes four bytes, a subtitling entry eight. Both begin with the three-letter
     language code, so one loop can read either. */
  guint entry_size = 4;
  guint i;

  desc = mpegts_get_descriptor_from_stream (bstream, DESC_ISO_639_LANGUAGE);
  if (desc == NULL) {
    desc = mpegts_get_descriptor_from_stream (bstream, DESC_DVB_SUBTITLING);
    entry_size = 8;
  }
  if (desc == NULL)
    return;

  /* Only whole entries are read: a subtitling descriptor of length 10 gives one entry, and its
     last two bytes are ignored. The first two bytes of desc->data are tag and length, hence the
     offset of 2. */
  for (i = 0; i + entry_size <= desc->length; i += entry_size) {
    const guint8 *entry = desc->data + 2 + i;
    gchar code[4] = { (gchar) entry[0], (gchar) entry[1], (gchar) entry[2], 0 };
    const gchar *iso639_1;

    /* Tag strings must be valid UTF-8, so codes that are too short or hold stray bytes are left
       out. */
    if (code[0] == 0 || code[1] == 0 || !g_utf8_validate (code, -1, NULL))
      continue;
    iso639_1 = gst_tag_get_language_code_iso_639_1 (code);
    GST_LOG ("PID 0x%04x language %s", bstream->pid,
        iso639_1 ? iso639_1 : code);
    if (stream->taglist == NULL)
      stream->taglist = gst_tag_list_new_empty ();
    /* Each entry replaces the one before it, so with several languages the last usable one remains
       as the stream's tag. The two-letter code is preferred, and the code from the stream serves
       when there is none. */
    gst_tag_list_add (stream->taglist, GST_TAG_MERGE_REPLACE,
        GST_TAG_LANGUAGE_CODE, iso639_1 ? iso639_1 : code, NULL);
  }
}

/* H.264 or H.265 as the demuxer hands them out: NAL units of a byte stream. */
static GstCaps *
byte_stream_caps (const gchar * media_type)
{
  return gst_caps_new_simple (media_type,
      "stream-format", G_TYPE_STRING, "byte-stream",
      "alignment", G_TYPE_STRING, "nal", NULL);
}

/* Stream types as they are used in programs registered as HDMV. Several collide with the general
   table: 0x80 is LPCM audio here but MPEG-2 video in caps_for_stream(). NULL means the type is
   unknown here and the general table is to be asked. */
static GstCaps *
caps_for_hdmv_stream (MpegTSBaseStream * bstream, TSDemuxPadKind * kind,
    gboolean * sparse)
{
  const GstMpegtsDescriptor *desc;

  switch (bstream->stream_type) {
    case 0x80:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-private-ts-lpcm");
    case 0x81:
      *kind = PAD_AUDIO;
      desc = mpegts_get_descriptor_from_stream (bstream, DESC_AC3_AUDIO_STREAM);
      /* The length test covers the read of data[2], the first byte after tag and length. Only a
         descriptor whose low five bits there differ from 16 gives AC-3; the value 16, or no
         descriptor at all, gives E-AC-3. */
      if (desc && desc->length >= 1 && (desc->data[2] & 0x1F) != 16)
        return gst_caps_new_empty_simple ("audio/x-ac3");
      return gst_caps_new_empty_simple ("audio/x-eac3");
    case 0x82:
    case 0x85:
    case 0x86:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-dts");
    case 0x83:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-true-hd");
    case 0x87:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-eac3");
    case 0x90:
      *kind = PAD_SUBPICTURE;
      *sparse = TRUE;
      return gst_caps_new_empty_simple ("subpicture/x-pgs");
    default:
      return NULL;
  }
}

/* Stream type 0x06 says nothing about the content, so descriptors decide, then the registration
   id. The order matters for a stream that carries several of them: an AC-3 descriptor wins over a
   subtitling descriptor. NULL leaves the stream without a pad. */
static GstCaps *
caps_for_private_stream (MpegTSBaseStream * bstream,
    MpegTSBaseProgram * program, TSDemuxPadKind * kind, gboolean * sparse)
{
  if (mpegts_get_descriptor_from_stream (bstream, DESC_DVB_AC3)) {
    *kind = PAD_AUDIO;
    return gst_caps_new_empty_simple ("audio/x-ac3");
  }
  if (mpegts_get_descriptor_from_stream (bstream, DESC_DVB_ENHANCED_AC3)) {
    *kind = PAD_AUDIO;
    return gst_caps_new_empty_simple ("audio/x-eac3");
  }
  if (mpegts_get_descriptor_from_stream (bstream, DESC_DVB_SUBTITLING)) {
    *kind = PAD_PRIVATE;
    *sparse = TRUE;
    return gst_caps_new_empty_simple ("subpicture/x-dvb");
  }
  /* The DTS ids yield audio caps on a private pad, so such a stream appears as "private_%04x" and
     not as "audio_%04x". stream_is_audio() looks at the caps and still counts it as audio. */
  switch (bstream->registration_id) {
    case DRF_ID_DTS1:
    case DRF_ID_DTS2:
    case DRF_ID_DTS3:
      *kind = PAD_PRIVATE;
      return gst_caps_new_empty_simple ("audio/x-dts");
    case DRF_ID_BSSD:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-smpte-302m");
    case DRF_ID_HEVC:
      *kind = PAD_VIDEO;
      return byte_stream_caps ("video/x-h265");
    default:
      break;
  }
  /* A broadcaster's H.264 service that declares no descriptor */
  if (program->program_number == 10510 && bstream->pid == 3401) {
    *kind = PAD_VIDEO;
    return byte_stream_caps ("video/x-h264");
  }
  return NULL;
}

/* The general mapping from stream type to caps and pad kind. NULL means no pad, and the packets of
   such a stream are then dropped in gst_ts_demux_push(). */
static GstCaps *
caps_for_stream (MpegTSBaseStream * bstream, MpegTSBaseProgram * program,
    TSDemuxPadKind * kind, gboolean * sparse)
{
  switch (bstream->stream_type) {
    case 0x01:
    case 0x02:
    case 0x80:
      *kind = PAD_VIDEO;
      return gst_caps_new_simple ("video/mpeg",
          "mpegversion", G_TYPE_INT, bstream->stream_type == 0x01 ? 1 : 2,
          "systemstream", G_TYPE_BOOLEAN, FALSE, NULL);
    case 0x03:
    case 0x04:
      *kind = PAD_AUDIO;
      if (program->registration_id == DRF_ID_TSHV)
        return gst_caps_new_simple ("audio/mpeg", "mpegversion", G_TYPE_INT, 1,
            "layer", G_TYPE_INT, 2, NULL);
      return gst_caps_new_simple ("audio/mpeg", "mpegversion", G_TYPE_INT, 1,
          NULL);
    case 0x06:
      return caps_for_private_stream (bstream, program, kind, sparse);
    case 0x0F:
      *kind = PAD_AUDIO;
      return gst_caps_new_simple ("audio/mpeg", "mpegversion", G_TYPE_INT, 2,
          "stream-format", G_TYPE_STRING, "adts", NULL);
    case 0x10:
      *kind = PAD_VIDEO;
      return gst_caps_new_simple ("video/mpeg", "mpegversion", G_TYPE_INT, 4,
          "systemstream", G_TYPE_BOOLEAN, FALSE, NULL);
    case 0x11:
      *kind = PAD_AUDIO;
      return gst_caps_new_simple ("audio/mpeg", "mpegversion", G_TYPE_INT, 4,
          "stream-format", G_TYPE_STRING, "loas", NULL);
    case 0x1B:
      *kind = PAD_VIDEO;
      return byte_stream_caps ("video/x-h264");
    case 0x24:
      *kind = PAD_VIDEO;
      return byte_stream_caps ("video/x-h265");
    case 0x81:
      *kind = PAD_AUDIO;
      /* The E-AC-3 descriptor decides first. Everything else under this type becomes AC-3, and the
         warning tells only that neither a registration id nor a descriptor confirmed it. */
      if (mpegts_get_descriptor_from_stream (bstream, DESC_DVB_ENHANCED_AC3))
        return gst_caps_new_empty_simple ("audio/x-eac3");
      if (bstream->registration_id != DRF_ID_AC3
          && program->registration_id != DRF_ID_GA94
          && !mpegts_get_descriptor_from_stream (bstream, DESC_DVB_AC3))
        GST_WARNING ("AC3 stream type found but no guaranteed way found to "
            "differentiate between AC3 and EAC3. Assuming plain AC3.");
      return gst_caps_new_empty_simple ("audio/x-ac3");
    case 0x8A:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-dts");
    case 0x8B:
      *kind = PAD_AUDIO;
      return gst_caps_new_empty_simple ("audio/x-lpcm");
    /* These two get no pad either, but without the warning that other unknown types cause. */
    case 0xA0:
    case 0xA1:
      return NULL;
    /* Type 0xD1 counts as Dirac only with the matching registration id. Type 0xEA below is more
       lenient: it becomes VC-1 even without one, with a warning. */
    case 0xD1:
      if (bstream->registration_id != DRF_ID_DRAC)
        return NULL;
      *kind = PAD_VIDEO;
      return gst_caps_new_empty_simple ("video/x-dirac");
    case 0xEA:
      *kind = PAD_VIDEO;
      if (bstream->registration_id != DRF_ID_VC1)
        GST_WARNING ("0xea private stream type found but no descriptor "
            "for VC1. Assuming plain VC1.");
      return gst_caps_new_simple ("video/x-wmv", "wmvversion", G_TYPE_INT, 3,
          "format", G_TYPE_STRING, "WVC1", NULL);
    default:
      GST_WARNING ("Non-media stream (stream_type:0x%x). Not creating pad",
          bstream->stream_type);
      return NULL;
  }
}

static GstStaticPadTemplate *
template_for_kind (TSDemuxPadKind kind)
{
  switch (kind) {
    case PAD_VIDEO:
      return &video_template;
    case PAD_AUDIO:
      return &audio_template;
    case PAD_SUBPICTURE:
      return &subpicture_template;
    case PAD_PRIVATE:
      return &private_template;
    default:
      return NULL;
  }
}

/* Makes the pad of a stream, with its sticky stream-start and caps; the pad
 * joins the element with the stream's first PES. */
static GstPad *
create_pad_for_stream (GstTSDemux * demux, TSDemuxStream * stream,
    MpegTSBaseProgram * program)
{
  MpegTSBaseStream *bstream = (MpegTSBaseStream *) stream;
  TSDemuxPadKind kind = PAD_NONE;
  gboolean sparse = FALSE;
  GstCaps *caps = NULL;
  GstStaticPadTemplate *templ;
  GstPadTemplate *pad_template;
  GstEvent *event;
  gchar *name, *stream_id;
  GstPad *pad;

  /* Comes before the caps are known, so a stream that ends up without a pad may still hold a tag
     list; gst_ts_demux_stream_removed() frees it either way. */
  add_language_tags (stream);

  /* The HDMV table has to come first. If the general one were asked first, it would take an HDMV
     stream of type 0x80 for video. */
  if (program->registration_id == DRF_ID_HDMV)
    caps = caps_for_hdmv_stream (bstream, &kind, &sparse);
  if (caps == NULL)
    caps = caps_for_stream (bstream, program, &kind, &sparse);
  if (caps == NULL)
    return NULL;

  templ = template_for_kind (kind);
  /* The PID fills the template's pattern: a video stream on PID 0x0100 becomes "video_0100". */
  name = g_strdup_printf (templ->name_template, bstream->pid);
  pad_template = gst_static_pad_template_get (templ);
  pad = gst_pad_new_from_template (pad_template, name);
  gst_object_unref (pad_template);
  /* Takes a reference for the stream itself. The element takes its own when the pad is added, so
     the pad outlives gst_element_remove_pad() until gst_ts_demux_stream_removed() drops this one. */
  gst_object_ref_sink (pad);
  stream->sparse = sparse;

  GST_DEBUG_OBJECT (demux, "Pad %s with caps %" GST_PTR_FORMAT, name, caps);

  /* An inactive pad refuses events, so the pad has to be active before stream-start and caps are
     put on it. Both are sticky and stay on the pad until it is linked. */
  gst_pad_set_active (pad, TRUE);
  gst_pad_use_fixed_caps (pad);

  /* The id is made from the upstream stream id and the PID, so it differs between the pads of one
     input. */
  stream_id = gst_pad_create_stream_id_printf (pad, GST_ELEMENT_CAST (demux),
      "%08x", bstream->pid);
  event = gst_event_new_stream_start (stream_id);
  /* All pads share the group of the input's stream-start, or one of ours. */
  mpegts_base_update_group_id ((MpegTSBase *) demux, &demux->have_group_id,
      &demux->group_id);
  if (demux->have_group_id)
    gst_event_set_group_id (event, demux->group_id);
  if (sparse)
    gst_event_set_stream_flags (event, GST_STREAM_FLAG_SPARSE);
  gst_pad_push_event (pad, event);
  /* Caps must follow stream-start; GStreamer requires this order of sticky events. */
  gst_pad_set_caps (pad, caps);

  if (stream->taglist == NULL)
    stream->taglist = gst_tag_list_new_empty ();
  /* Adds the codec name to the language found earlier. The list waits in the stream and goes out
     right after its first segment. */
  gst_pb_utils_add_codec_description_to_tag_list (stream->taglist, NULL, caps);

  gst_pad_set_query_function (pad, gst_ts_demux_srcpad_query);
  gst_pad_set_event_function (pad, gst_ts_demux_srcpad_event);

  g_free (stream_id);
  g_free (name);
  gst_caps_unref (caps);
  return pad;
}

static void
gst_ts_demux_stream_added (MpegTSBase * base, MpegTSBaseStream * bstream,
    MpegTSBaseProgram * program)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  TSDemuxStream *stream = (TSDemuxStream *) bstream;

  /* A stream that already has a pad keeps it together with its state, and only its flow return is
     reset. The base's PCR-only stream type never gets a pad. */
  if (stream->pad == NULL) {
    if (bstream->stream_type != MPEGTS_BASE_PCR_STREAM_TYPE)
      stream->pad = create_pad_for_stream (demux, stream, program);
    stream->active = FALSE;
    /* Makes the stream's first PES send a segment before any data. */
    stream->need_newsegment = TRUE;
    stream->pts = GST_CLOCK_TIME_NONE;
    stream->dts = GST_CLOCK_TIME_NONE;
    stream->pos = GST_CLOCK_TIME_NONE;
    stream->first_pts = GST_CLOCK_TIME_NONE;
    stream->continuity_counter = CONTINUITY_UNSET;
    stream->state = PENDING_PACKET_EMPTY;
  }
  stream->flow_return = GST_FLOW_OK;
}

/* Takes the stream down in the order downstream needs: remaining data, then EOS, then deactivation
   and removal from the element. A pad that was never added skips all of that and is only
   unreferenced. */
static void
gst_ts_demux_stream_removed (MpegTSBase * base, MpegTSBaseStream * bstream)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  TSDemuxStream *stream = (TSDemuxStream *) bstream;

  if (stream->pad) {
    if (stream->active) {
      if (gst_pad_is_active (stream->pad)) {
        gst_ts_demux_push_pending_data (demux, stream);
        GST_DEBUG_OBJECT (stream->pad, "Pushing EOS");
        gst_pad_push_event (stream->pad, gst_event_new_eos ());
        gst_pad_set_active (stream->pad, FALSE);
      }
      /* Also an inactive pad goes, so that a later program can take its
       * name. */
      gst_element_remove_pad (GST_ELEMENT_CAST (demux), stream->pad);
      stream->active = FALSE;
    }
    gst_object_unref (stream->pad);
    stream->pad = NULL;
  }
  g_clear_pointer (&stream->taglist, gst_tag_list_unref);
  /* Frees a PES still being collected; after a regular push of the pending data there is nothing
     left to free. */
  gst_ts_demux_stream_flush (stream);
  /* Keeps the stream from counting as linked in gst_ts_demux_combine_flows(). */
  stream->flow_return = GST_FLOW_NOT_LINKED;
}

/* Adds the stream's pad to the element; subtitle pads come along with the
 * last media pad. */
static void
activate_pad_for_stream (GstTSDemux * demux, TSDemuxStream * stream)
{
  GList *item;
  /* Looks for media pads that are still to be added. With video, audio and subtitles, the video
     pad's arrival finds audio waiting and stops there; the audio pad's arrival finds none and
     brings the subtitle pad along. Without this, subtitle pads would stay away until their first
     PES, which may come minutes later. */
  gboolean only_sparse_left = TRUE;

  if (stream->pad == NULL) {
    GST_WARNING_OBJECT (demux, "stream %p (pid 0x%04x, type:0x%03x) has no "
        "pad", stream, ((MpegTSBaseStream *) stream)->pid,
        ((MpegTSBaseStream *) stream)->stream_type);
    return;
  }

  GST_DEBUG_OBJECT (demux, "Adding pad %s:%s", GST_DEBUG_PAD_NAME (stream->pad));
  gst_element_add_pad (GST_ELEMENT_CAST (demux), stream->pad);
  stream->active = TRUE;

  if (demux->program == NULL)
    return;
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    if (other->pad && !other->active && !other->sparse)
      only_sparse_left = FALSE;
  }
  if (!only_sparse_left)
    return;
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    if (other->pad && !other->active) {
      GST_DEBUG_OBJECT (demux, "Adding sparse pad %s:%s",
          GST_DEBUG_PAD_NAME (other->pad));
      gst_element_add_pad (GST_ELEMENT_CAST (demux), other->pad);
      other->active = TRUE;
    }
  }
}

/* --- Segments */

static void
calculate_and_push_newsegment (GstTSDemux * demux, TSDemuxStream * stream)
{
  /* Works out the segment once for the program and sends it on each stream's pad. The first stream
     to get here creates the event; later ones reuse it until a flush or a seek clears it, so all
     pads share the same segment. Needs demux->program and a stream with a pad. */
  MpegTSBase *base = (MpegTSBase *) demux;
  GstEvent *update_segment = NULL, *segment_event;
  GList *item;

  GST_DEBUG ("Creating new newsegment for %s:%s",
      GST_DEBUG_PAD_NAME (stream->pad));

  /* A push-mode seek sets the segment from the application's thread. */
  GST_OBJECT_LOCK (demux);
  if (demux->calculate_update_segment || demux->segment_event == NULL) {
    /* The segment starts at the earliest time known in the program, so that no stream begins
       before it. With a video PTS of 2.0 s, its DTS of 1.9 s and an audio PTS of 1.95 s, the start
       is 1.9 s. Streams without a timestamp so far are ignored, and if none has one the start is
       0. */
    GstClockTime lowest = GST_CLOCK_TIME_NONE;

    for (item = demux->program->stream_list; item; item = item->next) {
      TSDemuxStream *other = item->data;

      if (GST_CLOCK_TIME_IS_VALID (other->pts)
          && (!GST_CLOCK_TIME_IS_VALID (lowest) || other->pts < lowest))
        lowest = other->pts;
      if (GST_CLOCK_TIME_IS_VALID (other->dts)
          && (!GST_CLOCK_TIME_IS_VALID (lowest) || other->dts < lowest))
        lowest = other->dts;
    }
    if (!GST_CLOCK_TIME_IS_VALID (lowest))
      lowest = 0;

    /* After a program change the old segment is sent once more with its stop set to the new
       program's earliest time, which closes it before the new segment follows. */
    if (demux->calculate_update_segment) {
      if (demux->segment.format == GST_FORMAT_TIME) {
        GstSegment update;

        gst_segment_copy_into (&demux->segment, &update);
        update.stop = lowest;
        if (demux->update_segment)
          gst_event_unref (demux->update_segment);
        demux->update_segment = gst_event_new_segment (&update);
      }
      demux->calculate_update_segment = FALSE;
    }

    /* A segment already in TIME, as a seek leaves it, is used unchanged. Otherwise the input's
       TIME segment is taken over if there is one, and only without that is a segment built from
       the earliest timestamp. */
    if (demux->segment.format != GST_FORMAT_TIME) {
      if (base->segment.format == GST_FORMAT_TIME) {
        gst_segment_copy_into (&base->segment, &demux->segment);
      } else {
        gst_segment_init (&demux->segment, GST_FORMAT_TIME);
        demux->segment.start = lowest;
        demux->segment.time = lowest;
        demux->segment.position = lowest;
        demux->segment.stop = GST_CLOCK_TIME_NONE;
        demux->segment.rate = demux->rate;
      }
    }

    if (demux->segment_event == NULL) {
      demux->segment_event = gst_event_new_segment (&demux->segment);
      /* Carries the number of the last seek, so the application can match the segment to it. */
      GST_EVENT_SEQNUM (demux->segment_event) = base->last_seek_seqnum;
    }
  }

  /* Pushing takes over a reference and may run code that wants the object lock. So references are
     taken under the lock, and the events are pushed after it is released. */
  if (demux->update_segment)
    update_segment = gst_event_ref (demux->update_segment);
  segment_event = gst_event_ref (demux->segment_event);
  /* For a subtitle stream this is where its gap events begin. */
  stream->pos = demux->segment.start;
  GST_OBJECT_UNLOCK (demux);

  if (update_segment)
    gst_pad_push_event (stream->pad, update_segment);
  gst_pad_push_event (stream->pad, segment_event);

  if (stream->taglist) {
    /* The event takes over the tag list, so the pointer is cleared and the tags go out only once
       per pad. */
    gst_pad_push_event (stream->pad, gst_event_new_tag (stream->taglist));
    stream->taglist = NULL;
  }
  /* Has to be cleared before the loops below: the function calls itself for waiting subtitle
     streams, and a stream whose flag is still set would be served again without end. */
  stream->need_newsegment = FALSE;

  /* Subtitle streams get their segment once every media stream has one. */
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    if (other->active && !other->sparse && other->need_newsegment)
      return;
  }
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    if (other->active && other->sparse && other->need_newsegment)
      calculate_and_push_newsegment (demux, other);
  }
}

/* Keeps the subtitle streams within a second of the media. */
static void
push_gaps_for_sparse_streams (GstTSDemux * demux, GstClockTime pts)
{
  /* Called with the PTS of each timed buffer. For a subtitle stream at 0 and a PTS of 2.5 s it
     sends a gap of 1 s, then one of 0.5 s, and stops at 1.5 s, exactly one second behind. */
  GList *item;

  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    /* Streams without a valid position have no segment yet, or their last PES came without a PTS;
       there is nothing to count a gap from. */
    if (!other->active || !other->pad || !other->sparse
        || !GST_CLOCK_TIME_IS_VALID (other->pos))
      continue;
    while (other->pos + SPARSE_GAP_LAG < pts) {
      GstClockTime duration =
          MIN (pts - other->pos - SPARSE_GAP_LAG, MAX_GAP_DURATION);

      GST_LOG_OBJECT (other->pad, "Gap %" GST_TIME_FORMAT " +%" GST_TIME_FORMAT,
          GST_TIME_ARGS (other->pos), GST_TIME_ARGS (duration));
      gst_pad_push_event (other->pad, gst_event_new_gap (other->pos, duration));
      other->pos += duration;
    }
  }
}

/* --- PES */

static void
post_statistics (GstTSDemux * demux, TSDemuxStream * stream,
    const gchar * field, guint64 value, guint64 offset)
{
  /* The structure passes to the message and the message to the bus, so nothing is freed here. The
     value posted is the raw 90 kHz one, not the output time. */
  GstStructure *structure = gst_structure_new ("tsdemux",
      "pid", G_TYPE_UINT, (guint) ((MpegTSBaseStream *) stream)->pid,
      "offset", G_TYPE_UINT64, offset,
      field, G_TYPE_UINT64, value, NULL);

  gst_element_post_message (GST_ELEMENT_CAST (demux),
      gst_message_new_element (GST_OBJECT (demux), structure));
}

/* Turns a 90 kHz value of the PES header into output time; none when
 * absent. */
static GstClockTime
record_timestamp (GstTSDemux * demux, TSDemuxStream * stream,
    guint64 value, guint64 offset, const gchar * field)
{
  MpegTSBase *base = (MpegTSBase *) demux;
  GstClockTime ts;

  if (value == (guint64) - 1)
    return GST_CLOCK_TIME_NONE;

  /* The conversion needs the PID that carries the program's PCR, so the program must be set when a
     PES header is parsed. */
  ts = mpegts_packetizer_pts_to_ts (base->packetizer,
      MPEGTIME_TO_GSTTIME (value), demux->program->pcr_pid);
  /* Remembers the earliest time the stream has ever shown. It is a minimum and not simply the
     first value, because with reordered pictures a later PES can have a lower timestamp.
     seek_target() relies on it. */
  if (GST_CLOCK_TIME_IS_VALID (ts)
      && (!GST_CLOCK_TIME_IS_VALID (stream->first_pts)
          || ts < stream->first_pts))
    stream->first_pts = ts;
  if (demux->emit_statistics)
    post_statistics (demux, stream, field, value, offset);
  return ts;
}

static void
gst_ts_demux_parse_pes_header (GstTSDemux * demux, TSDemuxStream * stream,
    guint8 * data, guint32 length, guint64 offset)
{
  MpegTSBaseStream *bstream = (MpegTSBaseStream *) stream;
  PESHeader header;
  PESParsingResult result;

  /* The header has to fit into the first packet of the PES. Input that ends too early is treated
     like a bad header. */
  result = mpegts_parse_pes_header (data, length, &header);
  if (G_UNLIKELY (result != PES_PARSING_OK)) {
    if (result == PES_PARSING_BAD)
      GST_WARNING ("Error parsing PES header. pid: 0x%x stream_type: 0x%x",
          bstream->pid, bstream->stream_type);
    /* The rest of this PES is dropped; the next payload unit start leads back to the empty state
       and a new attempt. */
    stream->state = PENDING_PACKET_DISCONT;
    return;
  }

  stream->dts = record_timestamp (demux, stream, header.DTS, offset, "dts");
  stream->pts = record_timestamp (demux, stream, header.PTS, offset, "pts");
  /* A picture cannot be decoded after it is shown, so a DTS beyond the PTS is discarded and the
     PTS alone is used. */
  if (GST_CLOCK_TIME_IS_VALID (stream->dts)
      && GST_CLOCK_TIME_IS_VALID (stream->pts) && stream->dts > stream->pts) {
    GST_WARNING ("DTS after PTS, dropped");
    stream->dts = GST_CLOCK_TIME_NONE;
  }

  /* Cannot run below zero: an OK result means that the whole header lies within length. */
  data += header.header_size;
  length -= header.header_size;

  /* An expected size of 0 stands for an unbounded PES, which ends only with the next payload unit
     start. A known size lets gst_ts_demux_push() send the PES as soon as its last byte is in. */
  if (header.packet_length == 0) {
    stream->expected_size = 0;
  } else if (header.packet_length > header.header_size) {
    stream->expected_size = header.packet_length - header.header_size;
  } else {
    GST_ERROR ("invalid header and packet size combination");
    stream->expected_size = 0;
  }

  /* Never smaller than what this packet brings, so the copy below fits even when the header
     announces less than the packet holds. */
  stream->allocated_size = MAX (stream->expected_size ?
      stream->expected_size : DEFAULT_ALLOCATED_SIZE, length);
  g_free (stream->data);
  stream->data = g_malloc (stream->allocated_size);
  memcpy (stream->data, data, length);
  stream->current_size = length;
  /* From here on, packets without a start indicator are appended to the data. */
  stream->state = PENDING_PACKET_BUFFER;
}

static gboolean
stream_is_audio (TSDemuxStream * stream)
{
  /* Needs a stream with a pad, which gst_ts_demux_push() has checked. A pad without caps counts as
     not audio. */
  GstCaps *caps = gst_pad_get_current_caps (stream->pad);
  gboolean audio = FALSE;

  if (caps) {
    audio = g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure
            (caps, 0)), "audio");
    gst_caps_unref (caps);
  }
  return audio;
}

static void
gst_ts_demux_queue_data (GstTSDemux * demux, TSDemuxStream * stream,
    MpegTSPacketizerPacket * packet)
{
  /* Adds one packet to the stream's PES, first checking the continuity counter and then acting on
     the state. A packet with a start indicator normally arrives in the empty state, since
     gst_ts_demux_push() has just sent off the PES before it. */
  guint8 *data = packet->payload;
  guint size = packet->data_end - packet->payload;
  gint cc = FLAGS_CONTINUITY_COUNTER (packet->scram_afc_cc);

  /* The first packet after a start, a flush or a dropped PES sets the counter without being
     compared. After that each packet must be one higher, and 15 is followed by 0. */
  if (stream->continuity_counter == CONTINUITY_UNSET) {
    stream->continuity_counter = cc;
  } else if (cc == stream->continuity_counter + 1
      || (stream->continuity_counter == MAX_CONTINUITY && cc == 0)) {
    stream->continuity_counter = cc;
  } else {
    GST_ERROR ("CONTINUITY: Mismatch packet %d, stream %d", cc,
        stream->continuity_counter);
    /* A gap in audio would be heard; video decoders conceal it. */
    if (stream->state != PENDING_PACKET_EMPTY && stream_is_audio (stream))
      stream->state = PENDING_PACKET_DISCONT;
    stream->continuity_counter = cc;
  }

  switch (stream->state) {
    case PENDING_PACKET_EMPTY:
      if (G_LIKELY (packet->payload_unit_start_indicator)) {
        stream->state = PENDING_PACKET_HEADER;
        gst_ts_demux_parse_pes_header (demux, stream, data, size,
            packet->offset);
      } else {
        /* Happens when reading starts in the middle of a PES, for example after a flush. What is
           left of it is skipped, and the counter starts over. */
        GST_DEBUG ("Didn't get the first packet of this PES");
        stream->state = PENDING_PACKET_DISCONT;
        g_clear_pointer (&stream->data, g_free);
        stream->continuity_counter = CONTINUITY_UNSET;
      }
      break;
    case PENDING_PACKET_HEADER:
      gst_ts_demux_parse_pes_header (demux, stream, data, size,
          packet->offset);
      break;
    case PENDING_PACKET_BUFFER:
      /* Only doubling keeps the number of reallocations low for long pictures. An unbounded PES
         that starts with 170 bytes and grows by 184 per packet reaches 8082 bytes after 43 more
         packets; the next would make 8266, so the buffer grows from 8192 to 16384. The size is at
         least 1 here, so the loop ends. */
      if (stream->current_size + size > stream->allocated_size) {
        while (stream->current_size + size > stream->allocated_size)
          stream->allocated_size *= 2;
        stream->data = g_realloc (stream->data, stream->allocated_size);
      }
      memcpy (stream->data + stream->current_size, data, size);
      stream->current_size += size;
      break;
    case PENDING_PACKET_DISCONT:
      /* Further packets of a broken PES are thrown away. The state stays until
         gst_ts_demux_push_pending_data() resets it at the next payload unit start. */
      g_clear_pointer (&stream->data, g_free);
      stream->continuity_counter = CONTINUITY_UNSET;
      break;
  }
}

static GstFlowReturn
gst_ts_demux_combine_flows (GstTSDemux * demux, GstFlowReturn ret)
{
  /* One unlinked pad must not stop the whole demuxer. NOT_LINKED is passed on only when every
     stream with a pad has it; otherwise the result of the first other stream stands in. All other
     results go through unchanged. */
  GList *item;

  if (ret != GST_FLOW_NOT_LINKED || demux->program == NULL)
    return ret;
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *other = item->data;

    if (other->pad && other->flow_return != GST_FLOW_NOT_LINKED)
      return other->flow_return;
  }
  return GST_FLOW_NOT_LINKED;
}

static GstFlowReturn
gst_ts_demux_push_pending_data (GstTSDemux * demux, TSDemuxStream * stream)
{
  GstFlowReturn res = GST_FLOW_OK;
  GstBuffer *buffer;

  /* Reached with nothing to send as well, for instance at the first PES of a stream or after a
     broken one. The cleanup below still runs then, and it is what brings the stream back to the
     empty state. */
  if (stream->state != PENDING_PACKET_BUFFER || stream->data == NULL)
    goto beach;

  /* The pad joins the element only now that there is data for it, even if this PES is dropped
     below for want of a timestamp. */
  if (G_UNLIKELY (!stream->active))
    activate_pad_for_stream (demux, stream);

  if (G_UNLIKELY (stream->pad == NULL || demux->program == NULL))
    goto beach;

  /* Nothing goes out before the stream's first timestamp. */
  if (!GST_CLOCK_TIME_IS_VALID (stream->pts)
      && !GST_CLOCK_TIME_IS_VALID (stream->dts)
      && !GST_CLOCK_TIME_IS_VALID (stream->first_pts)) {
    GST_DEBUG ("Dropping PES without timestamp");
    goto beach;
  }

  if (G_UNLIKELY (stream->need_newsegment))
    calculate_and_push_newsegment (demux, stream);

  /* The buffer takes over the allocation, so the pointer is cleared; otherwise the cleanup at the
     end would free memory the buffer still uses. */
  buffer = gst_buffer_new_wrapped (stream->data, stream->current_size);
  stream->data = NULL;
  /* Without a DTS of its own the buffer gets its PTS as DTS, and a real DTS overrides that just
     after. A PES with neither goes out untimed. */
  if (GST_CLOCK_TIME_IS_VALID (stream->pts)) {
    GST_BUFFER_PTS (buffer) = stream->pts;
    GST_BUFFER_DTS (buffer) = stream->pts;
  }
  if (GST_CLOCK_TIME_IS_VALID (stream->dts))
    GST_BUFFER_DTS (buffer) = stream->dts;
  stream->pos = GST_BUFFER_PTS (buffer);

  /* Subtitle pads are moved forward before the buffer goes out, because an element downstream that
     waits for all streams could otherwise hold up the push. */
  if (GST_CLOCK_TIME_IS_VALID (stream->pts))
    push_gaps_for_sparse_streams (demux, stream->pts);

  GST_LOG_OBJECT (stream->pad, "Pushing buffer %" GST_PTR_FORMAT, buffer);
  res = gst_pad_push (stream->pad, buffer);
  /* Stored before it is combined, since the other streams look at this value when their own push
     finds no link. */
  stream->flow_return = res;
  res = gst_ts_demux_combine_flows (demux, res);

beach:
  /* Each exit passes here, so whatever was not handed to a buffer is freed and the next PES starts
     from the empty state. */
  g_clear_pointer (&stream->data, g_free);
  stream->state = PENDING_PACKET_EMPTY;
  stream->expected_size = 0;
  stream->current_size = 0;
  stream->allocated_size = 0;
  return res;
}

static GstFlowReturn
gst_ts_demux_push (MpegTSBase * base, MpegTSPacketizerPacket * packet,
    G_GNUC_UNUSED GstMpegtsSection * section)
{
  /* The path of every packet: a payload unit start first sends off the PES collected so far, then
     the packet's payload is queued, and a PES that has reached its announced size goes out at
     once. Packets outside the selected program are accepted and ignored. */
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  TSDemuxStream *stream;
  GstFlowReturn res = GST_FLOW_OK;

  if (G_UNLIKELY (demux->program == NULL))
    return GST_FLOW_OK;
  stream = (TSDemuxStream *) demux->program->streams[packet->pid];
  if (stream == NULL)
    return GST_FLOW_OK;

  if (packet->payload_unit_start_indicator
      && FLAGS_HAS_PAYLOAD (packet->scram_afc_cc))
    res = gst_ts_demux_push_pending_data (demux, stream);

  /* NOT_LINKED does not end the collecting here, since the pad may be linked later. Other failures
     are returned before the new payload is touched. */
  if (packet->payload == NULL || stream->pad == NULL
      || (res != GST_FLOW_OK && res != GST_FLOW_NOT_LINKED))
    return res;

  gst_ts_demux_queue_data (demux, stream, packet);

  /* Without this, the end of a PES with a known length would be noticed only when the next one
     starts, which delays sparse streams the most. The size is 0 for unbounded ones, which
     therefore wait for the next start. */
  if (stream->expected_size && stream->current_size == stream->expected_size) {
    GST_LOG ("pushing complete packet");
    res = gst_ts_demux_push_pending_data (demux, stream);
  }
  return res;
}

/* --- Events and flushes */

static gboolean
push_event (MpegTSBase * base, GstEvent * event)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  GList *item;
  gboolean is_eos;
  gboolean delivered = FALSE;

  /* The input's segment does not fit the pads, whose segment is made from the program's timestamps
     or from a seek. */
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
    GST_DEBUG_OBJECT (base, "Ignoring segment event (recreated later)");
    gst_event_unref (event);
    return TRUE;
  }

  if (G_UNLIKELY (demux->program == NULL)) {
    gst_event_unref (event);
    return FALSE;
  }

  is_eos = GST_EVENT_TYPE (event) == GST_EVENT_EOS;
  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *stream = item->data;

    if (stream->pad == NULL)
      continue;
    /* The last PES of an unbounded stream has no successor to complete it, so it is sent before
       the EOS, after which the pad accepts no more data. */
    if (is_eos && stream->active && gst_pad_is_active (stream->pad))
      gst_ts_demux_push_pending_data (demux, stream);
    /* Each pad consumes one reference; the function's own is dropped after the loop. Pads not yet
       added get the event too, and sticky ones stay on them until they are linked. */
    gst_pad_push_event (stream->pad, gst_event_ref (event));
    delivered |= stream->active;
  }
  gst_event_unref (event);
  /* Pads are added with their first data: an end of stream that finds none added would be
   * lost, so the caller reports it instead. */
  return !is_eos || delivered;
}

static void
gst_ts_demux_stream_flush (TSDemuxStream * stream)
{
  /* Forgets the PES in progress and makes the next one send a segment. The pad, its position and
     first_pts are kept; first_pts is still needed by seek_target() after a flush. */
  g_clear_pointer (&stream->data, g_free);
  stream->state = PENDING_PACKET_EMPTY;
  stream->expected_size = 0;
  stream->allocated_size = 0;
  stream->current_size = 0;
  stream->need_newsegment = TRUE;
  stream->pts = GST_CLOCK_TIME_NONE;
  stream->dts = GST_CLOCK_TIME_NONE;
  /* Only the flushing result is taken back. An error or a missing link is still true after the
     flush. */
  if (stream->flow_return == GST_FLOW_FLUSHING)
    stream->flow_return = GST_FLOW_OK;
  stream->continuity_counter = CONTINUITY_UNSET;
}

static void
gst_ts_demux_flush (MpegTSBase * base, gboolean hard)
{
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  GList *item;

  GST_DEBUG ("Flushing (hard: %d)", hard);
  if (demux->program) {
    for (item = demux->program->stream_list; item; item = item->next)
      gst_ts_demux_stream_flush (item->data);
  }
  /* Guards the segment against a seek that sets it from another thread at the same time. */
  GST_OBJECT_LOCK (demux);
  g_clear_pointer (&demux->segment_event, gst_event_unref);
  demux->calculate_update_segment = FALSE;
  /* A soft flush keeps segment and rate, so what a seek has just stored is used for the next
     segment event. A hard flush discards both, and the segment is then built anew from the input
     or the timestamps. */
  if (hard) {
    demux->rate = 1.0;
    gst_segment_init (&demux->segment, GST_FORMAT_UNDEFINED);
  }
  GST_OBJECT_UNLOCK (demux);
}

/* --- Source pads */

static gboolean
gst_ts_demux_srcpad_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  GstTSDemux *demux = GST_TS_DEMUX (parent);
  MpegTSBase *base = GST_MPEGTS_BASE (demux);
  gboolean res = TRUE;
  GstFormat format;

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_DURATION:{
      gint64 size;

      gst_query_parse_duration (query, &format, NULL);
      if (format != GST_FORMAT_TIME) {
        GST_DEBUG_OBJECT (demux, "only query duration on TIME is supported");
        res = FALSE;
        break;
      }
      /* An upstream that knows the duration in TIME answers by itself. Otherwise the size in bytes
         is converted with the PCRs seen so far, which needs a running program. */
      if (gst_pad_peer_query (base->sinkpad, query))
        break;
      res = FALSE;
      if (demux->program
          && gst_pad_peer_query_duration (base->sinkpad, GST_FORMAT_BYTES,
              &size) && size >= 0) {
        GstClockTime duration = mpegts_packetizer_offset_to_ts
            (base->packetizer, size, demux->program->pcr_pid);

        if (GST_CLOCK_TIME_IS_VALID (duration)) {
          gst_query_set_duration (query, GST_FORMAT_TIME, duration);
          res = TRUE;
        }
      }
      break;
    }
    case GST_QUERY_LATENCY:
      res = mpegts_base_query_src_latency (base, query);
      break;
    case GST_QUERY_SEEKING:{
      gboolean seekable = FALSE;

      gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
      if (format != GST_FORMAT_TIME) {
        GST_DEBUG_OBJECT (demux, "only TIME is supported for query seeking");
        res = FALSE;
        break;
      }
      /* Upstream's answer stands if it can seek in TIME. Otherwise the demuxer offers seeking
         itself, because gst_ts_demux_do_seek() turns a time into a byte offset. */
      if (gst_pad_peer_query (base->sinkpad, query))
        gst_query_parse_seeking (query, NULL, &seekable, NULL, NULL);
      if (!seekable)
        gst_query_set_seeking (query, GST_FORMAT_TIME, TRUE, 0,
            demux->segment.duration);
      res = TRUE;
      break;
    }
    case GST_QUERY_SEGMENT:{
      GstFormat segment_format = demux->segment.format;
      gint64 start, stop;

      start = gst_segment_to_stream_time (&demux->segment, segment_format,
          demux->segment.start);
      /* An open stop has no stream time, so the duration is given in its place. */
      if (demux->segment.stop == (guint64) - 1)
        stop = demux->segment.duration;
      else
        stop = gst_segment_to_stream_time (&demux->segment, segment_format,
            demux->segment.stop);
      gst_query_set_segment (query, demux->segment.rate, segment_format, start,
          stop);
      res = TRUE;
      break;
    }
    default:
      res = gst_pad_query_default (pad, parent, query);
      break;
  }
  return res;
}

static gboolean
gst_ts_demux_srcpad_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstTSDemux *demux = GST_TS_DEMUX (parent);
  gboolean res;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEEK:
      res = mpegts_base_handle_seek_event ((MpegTSBase *) demux, pad, event);
      if (!res)
        GST_WARNING ("seeking failed");
      /* The base only reads the seek event, so it is released here; gst_pad_event_default() below
         takes over its event instead. */
      gst_event_unref (event);
      break;
    default:
      res = gst_pad_event_default (pad, parent, event);
      break;
  }
  return res;
}

/* --- Seeking
 *
 * A TIME seek bisects the file on the PCRs it reads, then walks back to the
 * PES that starts the nearest preceding key frame of the program's video, so
 * that decoding resumes on a decodable picture; the new segment starts at the
 * requested time and the decoders drop what lies before it. */

/* The PCR that carries a picture comes this much earlier than its time. */
#define SEEK_TIMESTAMP_OFFSET (100 * GST_MSECOND)
/* A PCR this close to the target ends the bisection. */
#define SEEK_EARLY_TOLERANCE (100 * GST_MSECOND)
/* Together with the early tolerance this accepts PCRs from 100 ms before the target to 10 ms after
   it. For a target of 5 s, 4.95 s ends the search, while 4.85 s and 5.02 s move the bounds. */
#define SEEK_LATE_TOLERANCE (10 * GST_MSECOND)
#define SEEK_MAX_ITERATIONS 20
/* Packets read per pull while looking for a PCR, 6016 bytes at 188 bytes each. */
#define SEEK_CHUNK_PACKETS 32

#define KEYFRAME_WINDOW_PACKETS 2048
/* Smaller than the window by 128 packets, so windows overlap when one had to be left without a
   result. */
#define KEYFRAME_STEP_PACKETS 1920
/* In bytes, 10 MiB; past this the walk gives up and playback starts at the position found by time. */
#define KEYFRAME_MAX_DISTANCE 10485760

typedef gboolean (*KeyframeCheck) (const guint8 * data, gsize length);

/* Whether a 00 00 01 with a byte after it is followed by a byte that, masked,
 * is wanted. memchr finds the 01s fast: the walk back to a key frame scans
 * megabytes per seek. */
static gboolean
scan_start_codes (const guint8 * data, gsize length, guint8 mask,
    guint8 wanted)
{
  /* Starting at the third byte and stopping before the last keeps one[-2] and one[1] inside the
     data. A start code that is cut off at either end is therefore not found here. */
  const guint8 *end = data + length;
  const guint8 *p = data + 2;

  if (length < 4)
    return FALSE;
  while (p < end - 1) {
    const guint8 *one = memchr (p, 0x01, (end - 1) - p);

    if (one == NULL)
      return FALSE;
    if (one[-1] == 0 && one[-2] == 0 && (one[1] & mask) == wanted)
      return TRUE;
    p = one + 1;
  }
  return FALSE;
}

/* The mask leaves out the one bit in which types 5 and 7 differ: 0x65 and 0x67 both give 5 and
   match, while 0x41, a slice of another picture, gives 1 and does not. */
gboolean
check_keyframe_h264 (const guint8 * data, gsize length)
{
  /* nal_unit_type 5 (IDR slice) or 7 (SPS), whatever nal_ref_idc */
  return scan_start_codes (data, length, 0x1D, 5);
}

/* The full mask compares the whole byte, so only 00 00 01 B3 matches. */
gboolean
check_keyframe_mpeg2 (const guint8 * data, gsize length)
{
  /* sequence_header_code */
  return scan_start_codes (data, length, 0xFF, 0xB3);
}

/* One PES of the video stream found in a window read backwards. Its payload
 * is tested as it is read rather than kept: only whether it holds a key
 * frame and its first and last bytes (for start codes across the meeting
 * point with the record after it) are needed, and copying the megabytes a
 * walk reads would cost most of a seek. */
#define KEYFRAME_EDGE 3

typedef struct
{
  /* Where the transport packet that starts the PES lies; reading resumes here if this candidate is
     chosen. */
  guint64 offset;
  /* The PES header's DTS, else its PTS, in 90 kHz units; -1 when absent */
  guint64 decode_time;
  gboolean keyframe;
  guint8 head[KEYFRAME_EDGE];
  guint head_length;
  guint8 tail[KEYFRAME_EDGE];
  guint tail_length;
} KeyframeCandidate;

/* Tests bytes that follow the candidate's payload so far: their own start
 * codes and those that begin in the last bytes before them. */
static void
keyframe_candidate_add (KeyframeCandidate * candidate, KeyframeCheck check,
    const guint8 * data, gsize length)
{
  /* Holds up to three bytes from each side of a packet boundary. A start code with its type byte
     is four bytes long, so no more than three can lie on one side: a payload ending in 00 00
     followed by one starting with 01 B3 is found through this copy. */
  guint8 joint[2 * KEYFRAME_EDGE];
  guint from_data = MIN (length, KEYFRAME_EDGE);
  guint keep, take;

  if (length == 0)
    return;
  /* Once a key frame is found the scan is skipped, but head and tail are still kept up to date
     below. */
  if (!candidate->keyframe) {
    memcpy (joint, candidate->tail, candidate->tail_length);
    memcpy (joint + candidate->tail_length, data, from_data);
    candidate->keyframe = check (data, length)
        || (candidate->tail_length > 0
        && check (joint, candidate->tail_length + from_data));
  }

  /* Short payloads may need several calls to fill the head. */
  if (candidate->head_length < KEYFRAME_EDGE) {
    take = MIN (KEYFRAME_EDGE - candidate->head_length, length);
    memcpy (candidate->head + candidate->head_length, data, take);
    candidate->head_length += take;
  }
  /* The last bytes of what was there and of the new bytes. */
  keep = MIN (candidate->tail_length, KEYFRAME_EDGE - from_data);
  /* With the tail A B C and one new byte D, two old bytes are kept and moved to the front, giving
     B C D. Three or more new bytes replace the tail entirely. The ranges may overlap, hence
     memmove. */
  memmove (candidate->tail, candidate->tail + candidate->tail_length - keep,
      keep);
  memcpy (candidate->tail + keep, data + length - from_data, from_data);
  candidate->tail_length = keep + from_data;
}

static guint
seek_packet_size (MpegTSBase * base)
{
  /* Before the packet size has been detected the normal size is assumed. */
  return base->packetsize ? base->packetsize : MPEGTS_NORMAL_PACKETSIZE;
}

/* Clears the packetizer for reading from a packet start, keeping the packet
 * size the scan found: found again from the first 0x47 at such an offset, an
 * M2TS arrival time stamp holding 0x47 would cost the packet there, at the end
 * of a seek the start of its key frame. */
static void
clear_at_packet_start (MpegTSBase * base)
{
  mpegts_packetizer_clear (base->packetizer);
  base->packetizer->packet_size = base->packetsize;
}

/* The output time of the first PCR of the PCR PID from position on, before
 * end; none when a pull fails or none comes. */
static GstClockTime
read_pcr_time (MpegTSBase * base, guint16 pcr_pid, guint64 position,
    guint64 end)
{
  /* Reads chunk by chunk until the first PCR turns up, so it usually costs a single small pull. It
     empties the packetizer and must not run while the streaming thread feeds it. */
  MpegTSPacketizer2 *packetizer = base->packetizer;
  guint64 chunk = (guint64) SEEK_CHUNK_PACKETS * seek_packet_size (base);
  MpegTSPacketizerPacket packet;
  MpegTSPacketizerPacketReturn pret;

  clear_at_packet_start (base);
  while (position < end) {
    GstBuffer *buffer = NULL;
    gsize size;

    if (gst_pad_pull_range (base->sinkpad, position, MIN (chunk,
                end - position), &buffer) != GST_FLOW_OK)
      return GST_CLOCK_TIME_NONE;
    size = gst_buffer_get_size (buffer);
    /* An empty buffer would leave position where it is and the loop would never end. */
    if (size == 0) {
      gst_buffer_unref (buffer);
      return GST_CLOCK_TIME_NONE;
    }
    position += size;
    mpegts_packetizer_push (packetizer, buffer);

    while ((pret = mpegts_packetizer_next_packet (packetizer,
                &packet)) != PACKET_NEED_MORE) {
      gboolean found = pret == PACKET_OK && packet.pid == pcr_pid
          && (packet.afc_flags & MPEGTS_AFC_PCR_FLAG);
      /* Copied out, as the packet is cleared before the value is used. */
      guint64 pcr = packet.pcr;

      mpegts_packetizer_clear_packet (packetizer, &packet);
      if (found)
        return mpegts_packetizer_pts_to_ts (packetizer,
            PCRTIME_TO_GSTTIME (pcr), pcr_pid);
    }
  }
  return GST_CLOCK_TIME_NONE;
}

/* Bisects [0, size) on real PCRs for the byte position whose PCR lies just
 * before target; the end of the file for a target after the last PCR.
 * *walk tells whether the position is worth a walk to a key frame. */
static guint64
bisect_on_pcr (MpegTSBase * base, guint16 pcr_pid, GstClockTime target,
    guint64 size, gboolean * walk)
{
  /* Keeps two bounds, each a byte offset with its time, and guesses between them in proportion to
     the time wanted. Since the bitrate is rarely constant, the PCR actually found at the guess
     replaces one bound and the next guess is better. */
  guint64 packet_size = seek_packet_size (base);
  GstClockTime t_lo, t_hi, found;
  guint64 o_lo = 0, o_hi = size, position = 0;
  guint i;

  *walk = FALSE;
  t_lo = mpegts_packetizer_offset_to_ts (base->packetizer, 0, pcr_pid);
  t_hi = mpegts_packetizer_offset_to_ts (base->packetizer, size, pcr_pid);
  /* Without a time for the end there is nothing to interpolate, so the packetizer's own estimate
     is returned, and no walk to a key frame follows. */
  if (!GST_CLOCK_TIME_IS_VALID (t_hi))
    return mpegts_packetizer_ts_to_offset (base->packetizer, target, pcr_pid);
  /* Data in front of the first PAT starts the time line too. */
  if (!GST_CLOCK_TIME_IS_VALID (t_lo))
    t_lo = 0;
  if (target > t_hi) {
    GST_DEBUG_OBJECT (base, "target %" GST_TIME_FORMAT " after the end %"
        GST_TIME_FORMAT, GST_TIME_ARGS (target), GST_TIME_ARGS (t_hi));
    return size;
  }

  for (i = 0; i < SEEK_MAX_ITERATIONS; i++) {
    guint64 guess = o_lo;

    /* Guards against a division by zero and against the unsigned difference wrapping around; in
       those cases the lower bound itself is tried. */
    if (target > t_lo && t_hi > t_lo)
      guess += gst_util_uint64_scale (target - t_lo, o_hi - o_lo, t_hi - t_lo);
    /* Rounds down to a packet start. With 188000 bytes lasting 10 s and a target of 4.001 s, the
       guess 75218 becomes 75200, the start of packet 400. */
    position = guess - guess % packet_size;

    found = position < o_hi ?
        read_pcr_time (base, pcr_pid, position, o_hi) : GST_CLOCK_TIME_NONE;
    /* No PCR between here and the upper bound means the upper bound's time holds from here on, so
       the bound moves down to this position. */
    if (!GST_CLOCK_TIME_IS_VALID (found))
      found = t_hi;
    GST_LOG_OBJECT (base, "bisection %u: %" G_GUINT64_FORMAT " at %"
        GST_TIME_FORMAT, i, position, GST_TIME_ARGS (found));

    /* Added on the left and not subtracted on the right, because the times are unsigned and a
       target below 100 ms would wrap around. */
    if (found + SEEK_EARLY_TOLERANCE > target
        && found < target + SEEK_LATE_TOLERANCE)
      break;
    if (found <= target) {
      t_lo = found;
      o_lo = position;
    } else {
      t_hi = found;
      o_hi = position;
    }
  }

  *walk = position != 0;
  return position;
}

/* The PESs of pid that start in buffer, in file order, their payload after
 * the PES header tested as it is read. */
static GList *
collect_candidates (MpegTSBase * base, GstBuffer * buffer, guint16 pid,
    KeyframeCheck check)
{
  /* Takes over the buffer and returns a list the caller frees. Payload in front of the first PES
     start is skipped, since its beginning lies outside the buffer; walk_back_to_keyframe() places
     the next window so that it is read together with its start. */
  MpegTSPacketizer2 *packetizer = base->packetizer;
  MpegTSPacketizerPacket packet;
  MpegTSPacketizerPacketReturn pret;
  KeyframeCandidate *current = NULL;
  GList *candidates = NULL;

  clear_at_packet_start (base);
  mpegts_packetizer_push (packetizer, buffer);
  while ((pret = mpegts_packetizer_next_packet (packetizer,
              &packet)) != PACKET_NEED_MORE) {
    if (pret == PACKET_OK && packet.pid == pid && packet.payload
        && packet.payload <= packet.data_end) {
      const guint8 *payload = packet.payload;
      gsize length = packet.data_end - packet.payload;

      if (packet.payload_unit_start_indicator) {
        PESHeader header;

        current = g_new0 (KeyframeCandidate, 1);
        current->offset = packet.offset;
        current->decode_time = -1;
        candidates = g_list_prepend (candidates, current);
        /* The header is skipped so that its bytes are not searched for start codes. If it cannot
           be parsed, the candidate stays without a time and the whole payload is tested. */
        if (mpegts_parse_pes_header (payload, length,
                &header) == PES_PARSING_OK && header.header_size <= length) {
          payload += header.header_size;
          length -= header.header_size;
          current->decode_time = header.DTS != (guint64) - 1 ?
              header.DTS : header.PTS;
        }
      }
      if (current)
        keyframe_candidate_add (current, check, payload, length);
    }
    /* Comes after the payload has been examined, because the packet points into the packetizer's
       data. */
    mpegts_packetizer_clear_packet (packetizer, &packet);
  }
  return g_list_reverse (candidates);
}

/* The last candidate that holds a key frame, or NULL. Each candidate is
 * tested together with the one after it, so that a start code across their
 * meeting point counts; the later one's own bytes have failed already, so
 * only the meeting point is new. */
static KeyframeCandidate *
find_keyframe_candidate (GList * candidates, KeyframeCheck check)
{
  KeyframeCandidate *later = NULL;
  GList *item;

  for (item = g_list_last (candidates); item; item = item->prev) {
    KeyframeCandidate *candidate = item->data;
    gboolean passes = candidate->keyframe;

    if (!passes && later) {
      guint8 joint[2 * KEYFRAME_EDGE];

      memcpy (joint, later->tail, later->tail_length);
      memcpy (joint + later->tail_length, candidate->head,
          candidate->head_length);
      passes = check (joint, later->tail_length + candidate->head_length);
    }
    if (passes)
      return candidate;
    later = candidate;
  }
  return NULL;
}

/* Reads windows backwards from position to the start of the PES with the
 * nearest key frame of pid; position itself when none is found within
 * KEYFRAME_MAX_DISTANCE. *decode_time gets the key frame's DTS, else its PTS
 * (90 kHz), or -1. */
static guint64
walk_back_to_keyframe (MpegTSBase * base, guint16 pid, KeyframeCheck check,
    guint64 position, guint64 * decode_time)
{
  /* Goes back window by window and stops at the first one that yields a key frame. The end moves
     down on every path, through continue as well, so the loop ends at the limit. The caller sets
     *decode_time to -1 beforehand; it is written only on success. */
  guint64 packet_size = seek_packet_size (base);
  guint64 window = KEYFRAME_WINDOW_PACKETS * packet_size;
  guint64 step = KEYFRAME_STEP_PACKETS * packet_size;
  /* A window near the start of the file is cut at the start, so that the
   * first key frames can be found too. */
  guint64 limit = position > KEYFRAME_MAX_DISTANCE ?
      position - KEYFRAME_MAX_DISTANCE : 0;
  guint64 end = position, offset = -1;
  GList *candidates = NULL;

  while (end > limit) {
    /* The limit holds for the end of a window, not its start, so the last window may reach a
       little past it. From position 20000000 the limit is 9514240. */
    guint64 start = end > window ? end - window : 0;
    GstBuffer *buffer = NULL;
    GList *found;
    KeyframeCandidate *earliest, *keyframe;

    /* A failed read is not fatal: this stretch is passed over and the walk goes on before it. */
    if (gst_pad_pull_range (base->sinkpad, start, end - start,
            &buffer) != GST_FLOW_OK) {
      end = end > step ? end - step : 0;
      continue;
    }
    found = collect_candidates (base, buffer, pid, check);
    if (found == NULL) {
      end = end > step ? end - step : 0;
      continue;
    }

    /* The new candidates lie earlier in the file and go in front, which keeps the list in file
       order. The joined list owns them all. */
    candidates = g_list_concat (found, candidates);
    keyframe = find_keyframe_candidate (candidates, check);
    if (keyframe) {
      offset = keyframe->offset;
      *decode_time = keyframe->decode_time;
      break;
    }

    /* Only the earliest can still be joined by what lies before it. */
    earliest = candidates->data;
    g_list_free_full (candidates->next, g_free);
    candidates->next = NULL;
    /* The next window ends just after the packet that starts the earliest PES. That way the PES
       before it, whose tail was skipped here, is read in full. If this would not move the end
       down, a fixed step is taken. */
    if (earliest->offset + packet_size < end)
      end = earliest->offset + packet_size;
    else
      end = end > step ? end - step : 0;
  }

  g_list_free_full (candidates, g_free);
  clear_at_packet_start (base);
  if (offset == (guint64) - 1) {
    GST_DEBUG_OBJECT (base, "no key frame within reach, staying at %"
        G_GUINT64_FORMAT, position);
    return position;
  }
  GST_DEBUG_OBJECT (base, "key frame PES at %" G_GUINT64_FORMAT
      " for position %" G_GUINT64_FORMAT, offset, position);
  return offset;
}

/* The first video stream of the program whose key frames can be told. */
static MpegTSBaseStream *
keyframe_stream (MpegTSBaseProgram * program, KeyframeCheck * check)
{
  /* Other video types, H.265 among them, have no check. For a program with only those the seek
     stays at the position found by PCR. */
  GList *item;

  for (item = program->stream_list; item; item = item->next) {
    MpegTSBaseStream *stream = item->data;

    switch (stream->stream_type) {
      case 0x01:
      case 0x02:
        *check = check_keyframe_mpeg2;
        return stream;
      case 0x1B:
        *check = check_keyframe_h264;
        return stream;
      default:
        break;
    }
  }
  return NULL;
}

/* The seek's start in the PCR times that carry it: 100 ms early and less
 * the distance of the first timestamps from the first PCR. */
static GstClockTime
seek_target (GstTSDemux * demux, gint64 start)
{
  GstClockTime target = start > (gint64) SEEK_TIMESTAMP_OFFSET ?
      (GstClockTime) start - SEEK_TIMESTAMP_OFFSET : 0;
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GList *item;

  for (item = demux->program->stream_list; item; item = item->next) {
    TSDemuxStream *stream = item->data;

    /* The earliest timestamp over all streams counts. For a seek to 10 s with a first timestamp of
       0.5 s, the target is 10 - 0.1 - 0.5 = 9.4 s. Starts within the first 100 ms give 0. */
    if (GST_CLOCK_TIME_IS_VALID (stream->first_pts)
        && (!GST_CLOCK_TIME_IS_VALID (first) || stream->first_pts < first))
      first = stream->first_pts;
  }
  if (GST_CLOCK_TIME_IS_VALID (first))
    target = target > first ? target - first : 0;
  return target;
}

/* The byte offset from which reading resumes for target; -1 when it cannot
 * be told. *keyframe_time gets the output decode time of the key frame that
 * reading starts with, or none when it is not known. */
static guint64
seek_offset_for (GstTSDemux * demux, GstClockTime target,
    GstClockTime * keyframe_time)
{
  /* Combines the two steps of a seek, bisection by time and the walk back to a key frame. In pull
     mode both read through the packetizer, so its contents are lost. */
  MpegTSBase *base = (MpegTSBase *) demux;
  guint16 pcr_pid = demux->program->pcr_pid;
  MpegTSBaseStream *video;
  KeyframeCheck check = NULL;
  gint64 size = -1;
  gboolean walk = FALSE;
  guint64 position, decode_time = -1;

  *keyframe_time = GST_CLOCK_TIME_NONE;

  /* A pushing upstream cannot be pulled from, and the streaming thread feeds
   * the packetizer meanwhile: the estimate from the PCRs seen must do. */
  if (base->mode == BASE_MODE_PUSHING
      || !gst_pad_peer_query_duration (base->sinkpad, GST_FORMAT_BYTES, &size)
      || size <= 0)
    return mpegts_packetizer_ts_to_offset (base->packetizer, target, pcr_pid);

  position = bisect_on_pcr (base, pcr_pid, target, size, &walk);
  video = keyframe_stream (demux->program, &check);
  /* Left out when the bisection ended at the start of the file, after the last PCR or with a mere
     estimate, and when no video stream can be checked. */
  if (walk && video)
    position = walk_back_to_keyframe (base, video->pid, check, position,
        &decode_time);
  /* What the search left in the packetizer must not mix with the data read from the new position. */
  clear_at_packet_start (base);

  if (decode_time != (guint64) - 1) {
    *keyframe_time = mpegts_packetizer_pts_to_ts (base->packetizer,
        MPEGTIME_TO_GSTTIME (decode_time), pcr_pid);
  } else if (position == 0 && video) {
    /* Reading from the start: the stream's first picture. */
    *keyframe_time = ((TSDemuxStream *) video)->first_pts;
  }
  return position;
}

static GstFlowReturn
gst_ts_demux_do_seek (MpegTSBase * base, GstEvent * event)
{
  /* Everything is worked out on a copy of the segment, and the demuxer's own is replaced only at
     the end. A refused seek therefore leaves segment and rate as they were. */
  GstTSDemux *demux = GST_TS_DEMUX_CAST (base);
  GstSegment seeksegment;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  guint64 offset;
  GstClockTime keyframe_time;
  GList *item;

  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);

  if (rate <= 0.0) {
    GST_WARNING ("Negative rate not supported");
    return GST_FLOW_ERROR;
  }
  if (flags & (GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_SKIP)) {
    GST_WARNING ("seek flags 0x%x are not supported", (guint) flags);
    return GST_FLOW_ERROR;
  }
  /* The target and the offset are both computed from the program's streams and its PCR PID. */
  if (demux->program == NULL) {
    GST_WARNING_OBJECT (demux, "no program to seek in");
    return GST_FLOW_ERROR;
  }

  GST_OBJECT_LOCK (demux);
  gst_segment_copy_into (&demux->segment, &seeksegment);
  GST_OBJECT_UNLOCK (demux);
  /* Before the first buffer the segment has no format yet. */
  if (seeksegment.format != GST_FORMAT_TIME)
    gst_segment_init (&seeksegment, GST_FORMAT_TIME);
  /* Applies start and stop of the event to the copy. This is where relative or unset positions are
     resolved against the current segment. */
  if (!gst_segment_do_seek (&seeksegment, rate, format, flags, start_type,
          start, stop_type, stop, NULL)) {
    GST_WARNING_OBJECT (demux, "seek to %" GST_TIME_FORMAT " refused",
        GST_TIME_ARGS (start));
    return GST_FLOW_ERROR;
  }

  offset = seek_offset_for (demux, seek_target (demux, seeksegment.start),
      &keyframe_time);
  if (offset == (guint64) - 1) {
    GST_WARNING ("Couldn't convert start position to an offset");
    return GST_FLOW_ERROR;
  }
  /* A key-unit seek starts where its key frame does. Left at the target, the
   * segment would put the pictures between them before its start, and
   * elements downstream would squeeze or drop them out of their times. The
   * decode time of the key frame lies before every picture that follows. */
  if ((flags & GST_SEEK_FLAG_KEY_UNIT)
      && GST_CLOCK_TIME_IS_VALID (keyframe_time)
      && keyframe_time < (GstClockTime) seeksegment.start) {
    /* Start, time and position move together, so stream time still matches the timestamps. A seek
       to 10 s whose key frame decodes at 9.2 s then yields a segment that starts at 9.2 s. */
    seeksegment.start = keyframe_time;
    seeksegment.time = keyframe_time;
    seeksegment.position = keyframe_time;
  }
  GST_DEBUG_OBJECT (demux, "seek to %" GST_TIME_FORMAT " reads from %"
      G_GUINT64_FORMAT, GST_TIME_ARGS (seeksegment.start), offset);

  /* The base continues reading from this offset. */
  base->seek_offset = offset;
  GST_OBJECT_LOCK (demux);
  demux->rate = rate;
  gst_segment_copy_into (&seeksegment, &demux->segment);
  /* With the old event gone, the next PES that needs a segment creates one from the values stored
     here. */
  g_clear_pointer (&demux->segment_event, gst_event_unref);
  GST_OBJECT_UNLOCK (demux);

  /* Without a flush the PES in progress belongs to the old position; in push
   * mode upstream's flush does this on the streaming thread. */
  if (!(flags & GST_SEEK_FLAG_FLUSH) && base->mode != BASE_MODE_PUSHING) {
    for (item = demux->program->stream_list; item; item = item->next)
      gst_ts_demux_stream_flush (item->data);
  }
  return GST_FLOW_OK;
}

gboolean
gst_ts_demux_plugin_init (GstPlugin * plugin)
{
  GST_DEBUG_CATEGORY_INIT (ts_demux_debug, "tsdemux", 0,
      "MPEG transport stream demuxer");
  /* The PES parser logs to its own category, which must exist before the first header is parsed. */
  init_pes_parser ();

  return gst_element_register (plugin, "tsdemux", GST_RANK_PRIMARY,
      GST_TYPE_TS_DEMUX);
}
