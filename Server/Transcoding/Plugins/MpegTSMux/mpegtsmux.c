/* "mpegtsmux2": muxes elementary streams into an MPEG transport stream.
 *
 * Buffers are stamped with their stream time (the position in the media), so
 * the transport stream follows the media position after a seek. The decoding
 * time does not travel as a buffer DTS: the input records PTS - DTS in a
 * decode-time-offset meta and the core writes DTS = PTS - offset.
 */
#include "mpegtsmux.h"

#include <stdio.h>
#include <string.h>

#include <gst/base/gstbitreader.h>
#include <gst/tag/tag.h>
#include <gst/video/video.h>

#include "gstdtsoffsetmeta.h"

#define GST_CAT_DEFAULT mpegtsmux_debug

/* GObject property ids start at 1, so PROP_0 only occupies the zero and is not installed. */
enum
{
  PROP_0,
  PROP_PROG_MAP,
  PROP_M2TS_MODE,
  PROP_PAT_INTERVAL,
  PROP_PMT_INTERVAL,
  PROP_ALIGNMENT,
  PROP_SI_INTERVAL
};

#define MPEGTSMUX_DEFAULT_ALIGNMENT -1
#define MPEGTSMUX_DEFAULT_M2TS FALSE

/* An ADTS header counts itself in a 13-bit frame length. */
#define ADTS_HEADER_LENGTH 7
/* The largest value 13 bits can hold, 8191. With the 7 header bytes taken off, a raw AAC frame may
   have at most 8184 bytes. */
#define ADTS_MAX_FRAME_LENGTH 0x1FFF

/* The caps ask for parsed or framed input because the muxer does not look for frame borders
   itself: mpegtsmux_prepare_aac puts one ADTS header in front of each buffer, so a raw AAC buffer
   has to be exactly one frame. H.264 must come as byte-stream, since mpegtsmux_create_stream sets
   up no preparation that would turn length-prefixed units into start codes. A media type added
   here also needs a branch in mpegtsmux_create_stream, or its pad ends in a flow error. */
static GstStaticPadTemplate mpegtsmux_sink_factory =
    GST_STATIC_PAD_TEMPLATE ("sink_%d",
    GST_PAD_SINK,
    GST_PAD_REQUEST,
    GST_STATIC_CAPS ("video/mpeg, "
        "parsed = (boolean) TRUE, "
        "mpegversion = (int) { 1, 2, 4 }, "
        "systemstream = (boolean) false; "
        "video/x-dirac;"
        "video/x-h264,stream-format=(string)byte-stream,"
        "alignment=(string){au, nal}; "
        "audio/mpeg, "
        "parsed = (boolean) TRUE, "
        "mpegversion = (int) { 1, 2 };"
        "audio/mpeg, "
        "framed = (boolean) TRUE, "
        "mpegversion = (int) 4, stream-format = (string) { raw, adts };"
        "audio/x-lpcm, "
        "width = (int) { 16, 20, 24 }, "
        "rate = (int) { 48000, 96000 }, "
        "channels = (int) [ 1, 8 ], "
        "dynamic_range = (int) [ 0, 255 ], "
        "emphasis = (boolean) { FALSE, TRUE }, "
        "mute = (boolean) { FALSE, TRUE }; "
        "audio/x-ac3, framed = (boolean) TRUE;"
        "audio/x-dts, framed = (boolean) TRUE;"
        "subpicture/x-dvb;" "application/x-teletext"));

/* 188 bytes is the plain transport packet; in M2TS mode each packet has 4 more bytes in front of
   it, which makes 192. */
static GstStaticPadTemplate mpegtsmux_src_factory =
GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/mpegts, "
        "systemstream = (boolean) true, " "packetsize = (int) { 188, 192} ")
    );

/* What an ADTS header needs of an AudioSpecificConfig. */
typedef struct
{
  /* The object type minus one, 0 to 3, which fits the two profile bits of the header. AAC-LC,
     object type 2, gives 1. */
  guint8 profile;
  /* An index into the standard sampling-frequency table, not a rate in Hz.
     mpegtsmux_parse_aac_config lets 0 to 12 through. */
  guint8 rate_index;
  guint8 channels;
  /* The type signalled first in the configuration, for example 5 for HE-AAC, even when the profile
     was taken from the core type behind it. It goes into the log line and not into the header. */
  guint8 object_type;
} MpegTsMuxAacConfig;

/* Keeps an input buffer mapped while the stream points into it. */
typedef struct
{
  GstBuffer *buffer;
  /* Unmapping needs the very map info that gst_buffer_map filled, so it lives here beside the
     buffer and not on the stack of mpegtsmux_collected_buffer. */
  GstMapInfo map;
} MpegTsMuxChunkOwner;

/* G_DEFINE_TYPE builds the registered type name and the class struct name from its first argument.
   These aliases let the GType be called MpegTsMux2, a name that has to be unique in the process,
   while the code goes on using struct MpegTsMux. */
typedef struct MpegTsMux MpegTsMux2;
typedef struct MpegTsMuxClass MpegTsMux2Class;

static void gst_mpegtsmux_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_mpegtsmux_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static void mpegtsmux_dispose (GObject * object);

static GstPad *mpegtsmux_request_new_pad (GstElement * element,
    GstPadTemplate * templ, const gchar * name, const GstCaps * caps);
static void mpegtsmux_release_pad (GstElement * element, GstPad * pad);
static GstStateChangeReturn mpegtsmux_change_state (GstElement * element,
    GstStateChange transition);
static gboolean mpegtsmux_send_event (GstElement * element, GstEvent * event);

static gboolean mpegtsmux_src_event (GstPad * pad, GstObject * parent,
    GstEvent * event);
static gboolean mpegtsmux_sink_event (GstCollectPads * pads,
    GstCollectData * data, GstEvent * event, gpointer user_data);
static GstFlowReturn mpegtsmux_sink_event_full (GstPad * pad,
    GstObject * parent, GstEvent * event);
static GstFlowReturn mpegtsmux_clip_inc_running_time (GstCollectPads * pads,
    GstCollectData * cdata, GstBuffer * buf, GstBuffer ** outbuf,
    gpointer user_data);
static GstFlowReturn mpegtsmux_collected_buffer (GstCollectPads * pads,
    GstCollectData * data, GstBuffer * buf, gpointer user_data);

static void mpegtsmux_reset (MpegTsMux * mux, gboolean alloc);
static void mpegtsmux_pad_reset (MuxPadData * pad_data);
static GstBuffer *mpegtsmux_prepare_aac (GstBuffer * buf, void *data,
    MpegTsMux * mux);
static GstBuffer *mpegtsmux_prepare_teletext (GstBuffer * buf, void *data,
    MpegTsMux * mux);
static void release_buffer_cb (guint8 * data, void *user_data);

/* Also generates mpegtsmux_get_type and mpegtsmux_parent_class, and expects mpegtsmux_init and
   mpegtsmux_class_init under just these names. */
G_DEFINE_TYPE (MpegTsMux2, mpegtsmux, GST_TYPE_ELEMENT);

static void
mpegtsmux_class_init (MpegTsMuxClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *gstelement_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_add_static_pad_template (gstelement_class,
      &mpegtsmux_sink_factory);
  gst_element_class_add_static_pad_template (gstelement_class,
      &mpegtsmux_src_factory);

  gst_element_class_set_static_metadata (gstelement_class,
      "MPEG Transport Stream Muxer", "Codec/Muxer",
      "Multiplexes media streams into an MPEG Transport Stream",
      "Vantrell Pelloro team");

  gobject_class->set_property = GST_DEBUG_FUNCPTR (gst_mpegtsmux_set_property);
  gobject_class->get_property = GST_DEBUG_FUNCPTR (gst_mpegtsmux_get_property);
  gobject_class->dispose = mpegtsmux_dispose;

  gstelement_class->request_new_pad = mpegtsmux_request_new_pad;
  gstelement_class->release_pad = mpegtsmux_release_pad;
  gstelement_class->change_state = mpegtsmux_change_state;
  gstelement_class->send_event = mpegtsmux_send_event;

  g_object_class_install_property (gobject_class, PROP_PROG_MAP,
      g_param_spec_boxed ("prog-map", "Program map",
          "A GstStructure specifies the mapping from elementary streams to programs",
          GST_TYPE_STRUCTURE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_property (gobject_class, PROP_M2TS_MODE,
      g_param_spec_boolean ("m2ts-mode", "M2TS(192 bytes) Mode",
          "Set to TRUE to output Blu-Ray disc format with 192 byte packets. "
          "FALSE for standard TS format with 188 byte packets.",
          MPEGTSMUX_DEFAULT_M2TS, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_property (gobject_class, PROP_PAT_INTERVAL,
      g_param_spec_uint ("pat-interval", "PAT interval",
          "Set the interval (in ticks of the 90kHz clock) for writing out the PAT table",
          1, G_MAXUINT, TSMUX_DEFAULT_PAT_INTERVAL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_property (gobject_class, PROP_PMT_INTERVAL,
      g_param_spec_uint ("pmt-interval", "PMT interval",
          "Set the interval (in ticks of the 90kHz clock) for writing out the PMT table",
          1, G_MAXUINT, TSMUX_DEFAULT_PMT_INTERVAL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_property (gobject_class, PROP_ALIGNMENT,
      g_param_spec_int ("alignment", "packet alignment",
          "Number of packets per buffer (padded with dummy packets on EOS) "
          "(-1 = auto, 0 = all available packets)",
          -1, G_MAXINT, MPEGTSMUX_DEFAULT_ALIGNMENT,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_property (gobject_class, PROP_SI_INTERVAL,
      g_param_spec_uint ("si-interval", "SI interval",
          "Set the interval (in ticks of the 90kHz clock) for writing out the ServiceInformation tables",
          1, G_MAXUINT, TSMUX_DEFAULT_SI_INTERVAL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

/* Earliest time first, as GstCollectPads does by itself; buffers of the same
 * time in PID order, not in the order the pads happened to be requested, so
 * that the same input always gives the same output. */
static gint
mpegtsmux_compare_pads (G_GNUC_UNUSED GstCollectPads * pads,
    GstCollectData * data1, GstClockTime timestamp1, GstCollectData * data2,
    GstClockTime timestamp2, G_GNUC_UNUSED gpointer user_data)
{
  gint pid1, pid2;

  /* A buffer without a time goes ahead of one that has a time, so it does not wait behind the
     others. Two buffers without a time count as equal, and the PID does not decide between them. */
  if (!GST_CLOCK_TIME_IS_VALID (timestamp1))
    return GST_CLOCK_TIME_IS_VALID (timestamp2) ? -1 : 0;
  if (!GST_CLOCK_TIME_IS_VALID (timestamp2))
    return 1;
  if (timestamp1 != timestamp2)
    return timestamp1 < timestamp2 ? -1 : 1;
  /* The casts hold because mpegtsmux_request_new_pad has the collect pads allocate a whole
     MuxPadData for each pad, with the GstCollectData at its start. Example: at the same 2 s, PID
     65 is muxed before PID 66. */
  pid1 = ((MuxPadData *) data1)->pid;
  pid2 = ((MuxPadData *) data2)->pid;
  return pid1 < pid2 ? -1 : pid1 > pid2 ? 1 : 0;
}

static void
mpegtsmux_init (MpegTsMux * mux)
{
  mux->srcpad =
      gst_pad_new_from_static_template (&mpegtsmux_src_factory, "src");
  gst_pad_use_fixed_caps (mux->srcpad);
  gst_pad_set_event_function (mux->srcpad,
      GST_DEBUG_FUNCPTR (mpegtsmux_src_event));
  gst_element_add_pad (GST_ELEMENT (mux), mux->srcpad);

  /* The four callbacks split the work. The clip function retimes each buffer as it arrives, the
     compare function picks the pad that goes next, the buffer function muxes that pad's buffer,
     and the event function sees the events of the sink pads. */
  mux->collect = gst_collect_pads_new ();
  gst_collect_pads_set_buffer_function (mux->collect,
      GST_DEBUG_FUNCPTR (mpegtsmux_collected_buffer), mux);
  gst_collect_pads_set_event_function (mux->collect,
      GST_DEBUG_FUNCPTR (mpegtsmux_sink_event), mux);
  gst_collect_pads_set_clip_function (mux->collect,
      GST_DEBUG_FUNCPTR (mpegtsmux_clip_inc_running_time), mux);
  gst_collect_pads_set_compare_function (mux->collect,
      GST_DEBUG_FUNCPTR (mpegtsmux_compare_pads), mux);

  mux->adapter = gst_adapter_new ();
  mux->out_adapter = gst_adapter_new ();
  mux->block_marks = g_array_new (FALSE, FALSE, sizeof (MpegTsMuxBlockMark));

  mux->m2ts_mode = MPEGTSMUX_DEFAULT_M2TS;
  mux->prog_map = NULL;
  mux->pat_interval = TSMUX_DEFAULT_PAT_INTERVAL;
  mux->pmt_interval = TSMUX_DEFAULT_PMT_INTERVAL;
  mux->si_interval = TSMUX_DEFAULT_SI_INTERVAL;
  mux->alignment = MPEGTSMUX_DEFAULT_ALIGNMENT;

  mux->tsmux = NULL;
  mux->streamheader = NULL;
  mux->force_key_unit_event = NULL;

  /* Has to come last: it hands the intervals set above to the new core, clears the adapters and
     walks the collect pads. */
  mpegtsmux_reset (mux, TRUE);
}

/* Brings a pad back to the state before its first buffer. It runs for a new pad, for every pad in
   mpegtsmux_reset, and as the destroy notify when the collect pads drop the pad. The PID is left
   alone, so a pad keeps the PID in its name from one run to the next. */
static void
mpegtsmux_pad_reset (MuxPadData * pad_data)
{
  pad_data->min_pts = GST_CLOCK_TIME_NONE;
  /* -1 marks the program as not chosen yet; mpegtsmux_create_streams consults prog-map only for
     pads in this state. */
  pad_data->prog_id = -1;

  /* The free function has to run before the pointers below are cleared, as it is the only way to
     release prepare_data. For AAC that is g_free on the parsed configuration. */
  if (pad_data->free_func)
    pad_data->free_func (pad_data->prepare_data);
  pad_data->prepare_data = NULL;
  pad_data->prepare_func = NULL;
  pad_data->free_func = NULL;

  if (pad_data->codec_data)
    gst_buffer_replace (&pad_data->codec_data, NULL);

  /* the stream and the program belong to the core */
  pad_data->stream = NULL;
  pad_data->prog = NULL;

  g_free (pad_data->language);
  pad_data->language = NULL;
}

/* Drops everything that belongs to one run: times, pending key-unit request, stream headers,
   queued output, the core and the pads' links into it. With alloc a fresh core is made at once,
   because mpegtsmux_request_new_pad needs one before any data flows; dispose passes FALSE and ends
   without a core. Property values are kept. */
static void
mpegtsmux_reset (MpegTsMux * mux, gboolean alloc)
{
  GSList *walk;

  /* Makes the next collected buffer create programs and streams again and prepare the source pad
     anew. */
  mux->first = TRUE;
  mux->last_flow_ret = GST_FLOW_OK;
  mux->previous_pcr = -1;
  mux->previous_offset = 0;
  mux->pcr_rate_num = mux->pcr_rate_den = 1;
  mux->last_ts = 0;
  mux->pcr_ts_known = FALSE;
  mux->ts_correction = 0;
  mux->is_delta = TRUE;

  mux->pending_key_unit_ts = GST_CLOCK_TIME_NONE;
  gst_event_replace (&mux->force_key_unit_event, NULL);

  mux->streamheader_sent = FALSE;
  g_list_free_full (mux->streamheader, (GDestroyNotify) gst_buffer_unref);
  mux->streamheader = NULL;

  if (mux->adapter)
    gst_adapter_clear (mux->adapter);
  if (mux->out_adapter)
    gst_adapter_clear (mux->out_adapter);
  mpegtsmux_clear_block (mux);

  if (mux->tsmux) {
    tsmux_free (mux->tsmux);
    mux->tsmux = NULL;
  }

  /* The table held pointers into the core that was just freed. The pads' own stream and prog
     pointers are cleared in the walk below for the same reason. */
  memset (mux->programs, 0, sizeof (mux->programs));

  if (mux->collect) {
    /* The pad list and the pad data are shared with the streaming threads, which hold this lock
       while they collect. */
    GST_COLLECT_PADS_STREAM_LOCK (mux->collect);
    for (walk = mux->collect->data; walk != NULL; walk = g_slist_next (walk))
      mpegtsmux_pad_reset ((MuxPadData *) walk->data);
    GST_COLLECT_PADS_STREAM_UNLOCK (mux->collect);
  }

  if (alloc) {
    /* The new core knows nothing of the properties, so callbacks and intervals are set again each
       time. The PMT interval is missing here because it belongs to a program;
       mpegtsmux_create_streams sets it when it makes one. */
    mux->tsmux = tsmux_new ();
    tsmux_set_write_func (mux->tsmux, new_packet_cb, mux);
    tsmux_set_alloc_func (mux->tsmux, alloc_packet_cb, mux);
    tsmux_set_pat_interval (mux->tsmux, mux->pat_interval);
    tsmux_set_si_interval (mux->tsmux, mux->si_interval);
  }
}

static void
mpegtsmux_dispose (GObject * object)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (object);

  /* Comes first because it clears the adapters and walks the pads that are released below. GObject
     may call dispose more than once, so each pointer is set to NULL after it has been released. */
  mpegtsmux_reset (mux, FALSE);

  if (mux->adapter) {
    g_object_unref (mux->adapter);
    mux->adapter = NULL;
  }
  if (mux->out_adapter) {
    g_object_unref (mux->out_adapter);
    mux->out_adapter = NULL;
  }
  if (mux->block_marks) {
    g_array_unref (mux->block_marks);
    mux->block_marks = NULL;
  }
  if (mux->collect) {
    gst_object_unref (mux->collect);
    mux->collect = NULL;
  }
  if (mux->prog_map) {
    gst_structure_free (mux->prog_map);
    mux->prog_map = NULL;
  }

  G_OBJECT_CLASS (mpegtsmux_parent_class)->dispose (object);
}

static void
gst_mpegtsmux_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (object);
  GSList *walk;

  switch (prop_id) {
    case PROP_PROG_MAP:{
      const GstStructure *s = gst_value_get_structure (value);

      /* The structure is copied, so the caller keeps its own. A new map reaches only pads that
         have no program number yet: set during a run, it takes effect after the next reset. */
      if (mux->prog_map)
        gst_structure_free (mux->prog_map);
      mux->prog_map = s ? gst_structure_copy (s) : NULL;
      break;
    }
    case PROP_M2TS_MODE:
      mux->m2ts_mode = g_value_get_boolean (value);
      break;
    case PROP_PAT_INTERVAL:
      mux->pat_interval = g_value_get_uint (value);
      if (mux->tsmux)
        tsmux_set_pat_interval (mux->tsmux, mux->pat_interval);
      break;
    case PROP_PMT_INTERVAL:
      mux->pmt_interval = g_value_get_uint (value);
      /* The interval is stored in each program, so the programs are reached through their pads.
         Several pads may share a program, which then gets the same value more than once. Pads
         without a program receive the stored value in mpegtsmux_create_streams. */
      if (mux->collect) {
        for (walk = mux->collect->data; walk; walk = g_slist_next (walk)) {
          MuxPadData *ts_data = (MuxPadData *) walk->data;

          if (ts_data->prog)
            tsmux_set_pmt_interval (ts_data->prog, mux->pmt_interval);
        }
      }
      break;
    case PROP_ALIGNMENT:
      mux->alignment = g_value_get_int (value);
      break;
    case PROP_SI_INTERVAL:
      mux->si_interval = g_value_get_uint (value);
      if (mux->tsmux)
        tsmux_set_si_interval (mux->tsmux, mux->si_interval);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_mpegtsmux_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (object);

  switch (prop_id) {
    case PROP_PROG_MAP:
      gst_value_set_structure (value, mux->prog_map);
      break;
    case PROP_M2TS_MODE:
      g_value_set_boolean (value, mux->m2ts_mode);
      break;
    case PROP_PAT_INTERVAL:
      g_value_set_uint (value, mux->pat_interval);
      break;
    case PROP_PMT_INTERVAL:
      g_value_set_uint (value, mux->pmt_interval);
      break;
    case PROP_ALIGNMENT:
      g_value_set_int (value, mux->alignment);
      break;
    case PROP_SI_INTERVAL:
      g_value_set_uint (value, mux->si_interval);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* PIDs an elementary stream must not take: the PAT and reserved range, the
 * PMT PIDs this muxer hands out and the null PID. */
static gboolean
pid_is_usable (gint pid)
{
  if (pid < 0x0010 || pid >= TSMUX_NULL_PID)
    return FALSE;
  if (pid >= TSMUX_START_PMT_PID && pid < TSMUX_START_ES_PID)
    return FALSE;
  return TRUE;
}

/* Looks at the pads and not at the core, which learns of a PID only when mpegtsmux_create_stream
   runs at the first collected buffer. */
static gboolean
pid_used_by_pad (MpegTsMux * mux, gint pid)
{
  GSList *walk;

  for (walk = mux->collect->data; walk; walk = g_slist_next (walk)) {
    if (((MuxPadData *) walk->data)->pid == pid)
      return TRUE;
  }
  return FALSE;
}

/* A name of the form sink_N asks for PID N; with no name, or one that does not fit, a free PID is
   picked. Either way the pad is called sink_ plus its PID, and that name is also the key for
   prog-map. Only the pad is made here: its stream and program follow at the first collected
   buffer, when the caps are known. */
static GstPad *
mpegtsmux_request_new_pad (GstElement * element, GstPadTemplate * templ,
    const gchar * name, G_GNUC_UNUSED const GstCaps * caps)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (element);
  gint pid = -1;
  gchar *pad_name;
  GstPad *pad;
  MuxPadData *pad_data;

  if (name != NULL && sscanf (name, "sink_%d", &pid) == 1) {
    if (tsmux_find_stream (mux->tsmux, pid))
      goto stream_exists;
    if (!pid_is_usable (pid))
      goto invalid_pid;
  } else {
    /* a pad named by the caller may hold a PID the core has not seen yet */
    do {
      pid = tsmux_get_new_pid (mux->tsmux);
    } while (pid_used_by_pad (mux, pid));
  }

  pad_name = g_strdup_printf ("sink_%d", pid);
  pad = gst_pad_new_from_template (templ, pad_name);
  g_free (pad_name);

  /* mpegtsmux_pad_reset is handed over as the destroy notify, so the codec data, language and
     preparation state go away together with the pad data. */
  pad_data = (MuxPadData *) gst_collect_pads_add_pad (mux->collect, pad,
      sizeof (MuxPadData), (GstCollectDataDestroyNotify) mpegtsmux_pad_reset,
      TRUE);
  if (pad_data == NULL)
    goto pad_failure;

  /* The data arrives zero-filled, which lets the reset test and free its pointers, but 0 is a
     valid time and a valid program number. The reset puts in the markers for none. */
  mpegtsmux_pad_reset (pad_data);
  pad_data->pid = pid;

  /* gst_collect_pads_add_pad has just installed its event function on the pad. It must be read
     before the next call replaces it, since mpegtsmux_sink_event_full hands the events on to it.
     It is the same function for each pad, so one field in the muxer is enough. */
  mux->collect_event = GST_PAD_EVENTFUNC (pad);
  gst_pad_set_event_full_function (pad,
      GST_DEBUG_FUNCPTR (mpegtsmux_sink_event_full));

  if (G_UNLIKELY (!gst_element_add_pad (element, pad)))
    goto could_not_add;

  return pad;

stream_exists:
  GST_ELEMENT_ERROR (element, STREAM, MUX, ("Duplicate PID requested"),
      (NULL));
  return NULL;

invalid_pid:
  GST_ELEMENT_ERROR (element, STREAM, MUX, ("Invalid PID requested"),
      ("PID %d is reserved or out of range", pid));
  return NULL;

could_not_add:
  GST_ELEMENT_ERROR (element, STREAM, FAILED, ("Internal data stream error."),
      ("Could not add pad to element"));
  gst_collect_pads_remove_pad (mux->collect, pad);
  gst_object_unref (pad);
  return NULL;

pad_failure:
  GST_ELEMENT_ERROR (element, STREAM, FAILED, ("Internal data stream error."),
      ("Could not add pad to collectpads"));
  gst_object_unref (pad);
  return NULL;
}

/* Removing the pad from the collect pads also runs mpegtsmux_pad_reset on its data. The core is
   not told, so a stream already created for the pad stays in it until mpegtsmux_reset. */
static void
mpegtsmux_release_pad (GstElement * element, GstPad * pad)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (element);

  GST_DEBUG_OBJECT (mux, "Pad %" GST_PTR_FORMAT " being released", pad);

  if (mux->collect)
    gst_collect_pads_remove_pad (mux->collect, pad);

  gst_element_remove_pad (element, pad);
}

static GstStateChangeReturn
mpegtsmux_change_state (GstElement * element, GstStateChange transition)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (element);
  GstStateChangeReturn ret;

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      /* The collect pads must accept data before the parent class activates the pads, hence before
         chaining up. */
      gst_collect_pads_start (mux->collect);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* Streaming threads may be blocked in the collect pads waiting for other pads. Stopping
         wakes them; without it the parent's pad deactivation below would wait for them forever. */
      gst_collect_pads_stop (mux->collect);
      break;
    default:
      break;
  }

  ret = GST_ELEMENT_CLASS (mpegtsmux_parent_class)->change_state (element,
      transition);

  switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* Only after the parent class has deactivated the pads is no streaming thread left that
         could still use the core this frees. */
      mpegtsmux_reset (mux, TRUE);
      break;
    default:
      break;
  }

  return ret;
}

/* Takes sections of service information from the application to be muxed in. Any other event is
   dropped and answered with FALSE. The event is consumed in both cases. */
static gboolean
mpegtsmux_send_event (GstElement * element, GstEvent * event)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (element);
  GstMpegtsSection *section;

  section = gst_event_parse_mpegts_section (event);
  /* The parsed section carries its own reference, so the event can go before the section is used. */
  gst_event_unref (event);

  if (section == NULL)
    return FALSE;

  GST_DEBUG_OBJECT (mux, "Received event with mpegts section");

  /* the core belongs to the streaming thread */
  GST_COLLECT_PADS_STREAM_LOCK (mux->collect);
  if (mux->tsmux)
    tsmux_add_mpegts_si_section (mux->tsmux, section);
  else
    gst_mpegts_section_unref (section);
  GST_COLLECT_PADS_STREAM_UNLOCK (mux->collect);

  return TRUE;
}

/* Reads what an ADTS header needs from an AudioSpecificConfig. HE-AAC
 * configurations are described by their AAC core, as ADTS carries them;
 * anything ADTS cannot express is refused. */
static gboolean
mpegtsmux_parse_aac_config (GstBuffer * codec_data,
    MpegTsMuxAacConfig * config, gchar ** reason)
{
  GstMapInfo map;
  GstBitReader br;
  guint8 object_type = 0, rate_index = 0, channels = 0, ext_index = 0;
  gboolean ok = FALSE;

  if (!gst_buffer_map (codec_data, &map, GST_MAP_READ)) {
    *reason = g_strdup ("codec_data cannot be read");
    return FALSE;
  }

  if (map.size < 2) {
    *reason = g_strdup_printf ("AAC codec_data of %" G_GSIZE_FORMAT
        " bytes is too short", map.size);
    goto done;
  }

  gst_bit_reader_init (&br, map.data, map.size);

/* Jumps out of the function when the data runs out, so each field is either read whole or the
   configuration is refused. */
#define READ_BITS(var, n) \
  if (!gst_bit_reader_get_bits_uint8 (&br, &(var), (n))) goto truncated

  READ_BITS (object_type, 5);
  if (object_type == 31) {
    /* 31 is an escape: the real type is 32 plus the next six bits. Such types are refused further
       down, but they have to be read whole to be named in the message. */
    READ_BITS (object_type, 6);
    object_type += 32;
  }
  READ_BITS (rate_index, 4);
  READ_BITS (channels, 4);
  config->object_type = object_type;

  if (object_type == 5 || object_type == 29) {
    /* SBR/PS signalled explicitly: the core follows the extension rate */
    READ_BITS (ext_index, 4);
    if (ext_index == 15 && !gst_bit_reader_skip (&br, 24))
      goto truncated;
    /* In the explicit form the type in front was only the SBR or PS marker. The type read here is
       the core's and replaces it, for example 5 becomes 2. rate_index stays as first read, which
       is the core's rate. */
    READ_BITS (object_type, 5);
    if (object_type == 31) {
      READ_BITS (object_type, 6);
      object_type += 32;
    }
  }
#undef READ_BITS

  /* 13 and 14 are reserved, and 15 announces a 24-bit frequency in place of an index. Those 24
     bits are not skipped above, so for 15 the fields read after the index mean nothing. That does
     no harm, because the configuration is refused here before they are used. */
  if (rate_index >= 13) {
    *reason = g_strdup_printf ("AAC sampling-frequency index %u cannot be "
        "written in an ADTS header", rate_index);
    goto done;
  }
  /* The header has two profile bits for the type minus one, hence 1 to 4. */
  if (object_type < 1 || object_type > 4) {
    *reason = g_strdup_printf ("AAC object type %u cannot be written in an "
        "ADTS header", object_type);
    goto done;
  }

  config->profile = object_type - 1;
  config->rate_index = rate_index;
  config->channels = channels;
  ok = TRUE;
  goto done;

truncated:
  *reason = g_strdup_printf ("AAC codec_data of %" G_GSIZE_FORMAT
      " bytes is truncated", map.size);

done:
  gst_buffer_unmap (codec_data, &map);
  return ok;
}

/* Stream type and input preparation for the pad's caps. */
static GstFlowReturn
mpegtsmux_create_stream (MpegTsMux * mux, MuxPadData * ts_data,
    gchar ** reason)
{
  GstFlowReturn ret = GST_FLOW_ERROR;
  GstCaps *caps;
  GstStructure *s;
  GstPad *pad = ts_data->collect.pad;
  TsStreamType st = TSMUX_ST_RESERVED;
  const gchar *mt;
  const GValue *value;
  GstBuffer *codec_data = NULL;

  caps = gst_pad_get_current_caps (pad);
  if (caps == NULL) {
    GST_DEBUG_OBJECT (pad, "Sink pad caps were not set before pushing");
    return GST_FLOW_NOT_NEGOTIATED;
  }

  GST_DEBUG_OBJECT (pad, "Creating stream with PID 0x%04x for caps %"
      GST_PTR_FORMAT, ts_data->pid, caps);

  s = gst_caps_get_structure (caps, 0);
  g_return_val_if_fail (s != NULL, GST_FLOW_ERROR);

  mt = gst_structure_get_name (s);
  value = gst_structure_get_value (s, "codec_data");
  /* The buffer is borrowed from the caps, which are released at the end. Whoever keeps it takes a
     reference, as the AAC branch does. */
  if (value != NULL && G_VALUE_HOLDS (value, GST_TYPE_BUFFER))
    codec_data = gst_value_get_buffer (value);

  if (strcmp (mt, "video/x-dirac") == 0) {
    st = TSMUX_ST_VIDEO_DIRAC;
  } else if (strcmp (mt, "audio/x-ac3") == 0) {
    st = TSMUX_ST_PS_AUDIO_AC3;
  } else if (strcmp (mt, "audio/x-dts") == 0) {
    st = TSMUX_ST_PS_AUDIO_DTS;
  } else if (strcmp (mt, "audio/x-lpcm") == 0) {
    st = TSMUX_ST_PS_AUDIO_LPCM;
  } else if (strcmp (mt, "video/x-h264") == 0) {
    st = TSMUX_ST_VIDEO_H264;
  } else if (strcmp (mt, "audio/mpeg") == 0) {
    gint mpegversion;

    if (!gst_structure_get_int (s, "mpegversion", &mpegversion)) {
      GST_ERROR_OBJECT (pad, "caps missing mpegversion");
      ret = GST_FLOW_NOT_NEGOTIATED;
      goto done;
    }

    switch (mpegversion) {
      case 1:
        st = TSMUX_ST_AUDIO_MPEG1;
        break;
      case 2:
        st = TSMUX_ST_AUDIO_MPEG2;
        break;
      case 4:{
        const gchar *format = gst_structure_get_string (s, "stream-format");

        st = TSMUX_ST_AUDIO_AAC;
        /* ADTS input already carries its headers */
        if (g_strcmp0 (format, "adts") == 0)
          break;

        /* Three cases are left here. With codec_data, headers are made from it; raw without
           codec_data is refused; and with neither a stated format nor codec_data the frames pass
           unchanged. */
        if (codec_data) {
          MpegTsMuxAacConfig *config = g_new0 (MpegTsMuxAacConfig, 1);

          GST_DEBUG_OBJECT (pad, "we have additional codec data (%"
              G_GSIZE_FORMAT " bytes)", gst_buffer_get_size (codec_data));
          if (!mpegtsmux_parse_aac_config (codec_data, config, reason)) {
            g_free (config);
            ret = GST_FLOW_NOT_NEGOTIATED;
            goto done;
          }
          ts_data->codec_data = gst_buffer_ref (codec_data);
          ts_data->prepare_func = mpegtsmux_prepare_aac;
          ts_data->prepare_data = config;
          /* From here mpegtsmux_pad_reset frees the configuration through this function. */
          ts_data->free_func = g_free;
        } else if (g_strcmp0 (format, "raw") == 0) {
          /* without its configuration raw AAC cannot be framed */
          *reason = g_strdup ("raw AAC without codec_data");
          ret = GST_FLOW_NOT_NEGOTIATED;
          goto done;
        }
        break;
      }
      default:
        GST_WARNING_OBJECT (pad, "unsupported mpegversion %d", mpegversion);
        ret = GST_FLOW_NOT_NEGOTIATED;
        goto done;
    }
  } else if (strcmp (mt, "video/mpeg") == 0) {
    gint mpegversion;

    if (!gst_structure_get_int (s, "mpegversion", &mpegversion)) {
      GST_ERROR_OBJECT (pad, "caps missing mpegversion");
      ret = GST_FLOW_NOT_NEGOTIATED;
      goto done;
    }

    switch (mpegversion) {
      case 1:
        st = TSMUX_ST_VIDEO_MPEG1;
        break;
      case 2:
        st = TSMUX_ST_VIDEO_MPEG2;
        break;
      case 4:
        st = TSMUX_ST_VIDEO_MPEG4;
        break;
      default:
        GST_WARNING_OBJECT (pad, "unsupported mpegversion %d", mpegversion);
        ret = GST_FLOW_NOT_NEGOTIATED;
        goto done;
    }
  } else if (strcmp (mt, "subpicture/x-dvb") == 0) {
    st = TSMUX_ST_PS_DVB_SUBPICTURE;
  } else if (strcmp (mt, "application/x-teletext") == 0) {
    st = TSMUX_ST_PS_TELETEXT;
    ts_data->prepare_func = mpegtsmux_prepare_teletext;
  }

  if (st != TSMUX_ST_RESERVED) {
    /* The language is handed over at this point, so a language tag has to arrive before the first
       collected buffer to be part of the stream. */
    ts_data->stream = tsmux_create_stream (mux->tsmux, st, ts_data->pid,
        ts_data->language);
    if (ts_data->stream == NULL)
      *reason = g_strdup_printf ("PID 0x%04x is taken", ts_data->pid);
  } else {
    GST_DEBUG_OBJECT (pad, "Failed to determine stream type");
  }

  if (ts_data->stream != NULL) {
    /* gst_structure_get_int leaves its target alone when the field is missing, so caps without
       these fields keep whatever the core put there. */
    gst_structure_get_int (s, "rate", &ts_data->stream->audio_sampling);
    gst_structure_get_int (s, "channels", &ts_data->stream->audio_channels);
    gst_structure_get_int (s, "bitrate", &ts_data->stream->audio_bitrate);

    /* Must be set before any data is added: it is how the core gives back the mapped buffers that
       mpegtsmux_collected_buffer passes to it. */
    tsmux_stream_set_buffer_release_func (ts_data->stream, release_buffer_cb);
    tsmux_program_add_stream (ts_data->prog, ts_data->stream);

    ret = GST_FLOW_OK;
  }

done:
  gst_caps_unref (caps);
  return ret;
}

/* Runs at the first collected buffer and gives each pad a program and a stream. Pads that already
   have them are passed over, so it can run again after a failure partway through. */
static GstFlowReturn
mpegtsmux_create_streams (MpegTsMux * mux)
{
  GSList *walk;

  for (walk = mux->collect->data; walk; walk = g_slist_next (walk)) {
    MuxPadData *ts_data = (MuxPadData *) walk->data;
    const gchar *name = GST_PAD_NAME (ts_data->collect.pad);

    if (ts_data->prog_id == -1) {
      ts_data->prog_id = MPEGTSMUX_DEFAULT_PROG_ID;

      if (mux->prog_map != NULL && gst_structure_has_field (mux->prog_map,
              name)) {
        gint idx;

        if (!gst_structure_get_int (mux->prog_map, name, &idx)) {
          /* the default program is used, so muxing goes on */
          GST_ELEMENT_WARNING (mux, STREAM, MUX,
              ("Reading program map failed. Assuming default"), (NULL));
          idx = MPEGTSMUX_DEFAULT_PROG_ID;
        }
        /* The number indexes the programs array, so it has to be checked. Out-of-range values fall
           back to the default program and muxing goes on. */
        if (idx < 0 || idx >= MPEGTSMUX_MAX_PROG_NUMBER) {
          GST_DEBUG_OBJECT (mux, "Program number %d associate with pad %s out "
              "of range (max = %d); DEFAULT_PROGRAM = %d is used instead",
              idx, name, MPEGTSMUX_MAX_PROG_NUMBER,
              MPEGTSMUX_DEFAULT_PROG_ID);
          idx = MPEGTSMUX_DEFAULT_PROG_ID;
        }
        ts_data->prog_id = idx;
      }
    }

    /* Pads mapped to the same number share one program: the first makes it and stores it in the
       table, the later ones find it there. */
    ts_data->prog = mux->programs[ts_data->prog_id];
    if (ts_data->prog == NULL) {
      ts_data->prog = tsmux_program_new (mux->tsmux, ts_data->prog_id);
      if (ts_data->prog == NULL) {
        GST_ELEMENT_ERROR (mux, STREAM, MUX, ("Could not create new program"),
            (NULL));
        return GST_FLOW_ERROR;
      }
      tsmux_set_pmt_interval (ts_data->prog, mux->pmt_interval);
      mux->programs[ts_data->prog_id] = ts_data->prog;
    }

    if (ts_data->stream == NULL) {
      gchar *reason = NULL;
      GstFlowReturn ret = mpegtsmux_create_stream (mux, ts_data, &reason);

      if (ret != GST_FLOW_OK) {
        GST_ELEMENT_ERROR (mux, STREAM, MUX,
            ("Could not create handler for stream"),
            ("%s: %s", name, reason ? reason : gst_flow_get_name (ret)));
        g_free (reason);
        return ret;
      }
    }
  }

  return GST_FLOW_OK;
}

/* Returns a new buffer made of a 7-byte ADTS header and the raw frame. The input stays the
   caller's to release. NULL means that the error has already been posted. */
static GstBuffer *
mpegtsmux_prepare_aac (GstBuffer * buf, void *data, MpegTsMux * mux)
{
  MpegTsMuxAacConfig *config = data;
  gsize in_size = gst_buffer_get_size (buf);
  gsize out_size = in_size + ADTS_HEADER_LENGTH;
  guint8 header[ADTS_HEADER_LENGTH];
  GstBuffer *out;
  GstMapInfo map;

  GST_DEBUG_OBJECT (mux, "Preparing AAC buffer for output");

  /* The length field counts the header too, so the check is on the sum. A larger value would lose
     its top bits and make a reader lose the frame borders. */
  if (out_size > ADTS_MAX_FRAME_LENGTH) {
    GST_ELEMENT_ERROR (mux, STREAM, MUX,
        ("AAC frame of %" G_GSIZE_FORMAT " bytes is too large for ADTS",
            in_size), ("an ADTS frame holds at most %d bytes",
            ADTS_MAX_FRAME_LENGTH - ADTS_HEADER_LENGTH));
    return NULL;
  }

  GST_LOG_OBJECT (mux, "Rate index %u, channels %u, object type %u",
      config->rate_index, config->channels, config->object_type);

  /* sync word, MPEG-4, layer 0, no CRC */
  header[0] = 0xFF;
  header[1] = 0xF1;
  /* Example with profile 1, rate index 4 and 2 channels: 0x40, 0x10 and 0 give 0x50. The channel
     count is split, its top bit here and its low two bits at the top of the next byte. */
  header[2] = (config->profile << 6) | (config->rate_index << 2) |
      ((config->channels >> 2) & 0x1);
  /* The 13-bit length is spread over three bytes as 2, 8 and 3 bits. A frame of 200 bytes has
     length 207: with 2 channels the bytes are 0x80, 0x19 (207 / 8 = 25) and 0xFF (the remaining 7
     in the top three bits, then 0x1F). */
  header[3] = ((config->channels & 0x3) << 6) | ((out_size >> 11) & 0x3);
  header[4] = (out_size >> 3) & 0xFF;
  /* buffer fullness 0x7FF (variable rate), one raw data block */
  header[5] = ((out_size & 0x7) << 5) | 0x1F;
  header[6] = 0xFC;

  out = gst_buffer_new_allocate (NULL, out_size, NULL);
  /* Brings along the flags, times and metas, among them the decode-time offset, which
     mpegtsmux_collected_buffer reads from the prepared buffer. Without this the DTS would be lost. */
  gst_buffer_copy_into (out, buf, GST_BUFFER_COPY_METADATA, 0, -1);

  gst_buffer_map (out, &map, GST_MAP_WRITE);
  memcpy (map.data, header, ADTS_HEADER_LENGTH);
  gst_buffer_extract (buf, 0, map.data + ADTS_HEADER_LENGTH, in_size);
  gst_buffer_unmap (out, &map);

  return out;
}

/* Teletext payloads fill whole transport packets after the 45-byte PES
 * header; a stuffing data unit takes up what the data leaves free. */
static GstBuffer *
mpegtsmux_prepare_teletext (GstBuffer * buf, G_GNUC_UNUSED void *data,
    MpegTsMux * mux)
{
  GstMapInfo in, map;
  GstBuffer *out;
  gboolean add_id;
  gsize size, stuffing, pos = 0;

  GST_DEBUG_OBJECT (mux, "Preparing teletext buffer for output");

  gst_buffer_map (buf, &in, GST_MAP_READ);

  /* a data_identifier of 0x10..0x1F marks EBU data */
  add_id = in.size == 0 || (in.data[0] & 0xF0) != 0x10;
  size = in.size + (add_id ? 1 : 0);

  /* The first packet has 184 - 45 = 139 bytes free, each further one 184. Examples: size 100 gets
     39 bytes of stuffing; size 200 is 61 bytes into the second packet and gets 123, for a total of
     323 = 139 + 184; size 138 would need a single byte and gets 185, again 323. */
  if (size <= 139)
    stuffing = 139 - size;
  else
    stuffing = 184 - ((size - 139) % 184);
  /* a data unit needs two bytes: one byte left over takes a packet more */
  if (stuffing == 1)
    stuffing = 185;

  out = gst_buffer_new_allocate (NULL, size + stuffing, NULL);
  gst_buffer_copy_into (out, buf, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_map (out, &map, GST_MAP_WRITE);

  if (add_id)
    map.data[pos++] = 0x10;
  if (in.size > 0)
    memcpy (map.data + pos, in.data, in.size);
  pos += in.size;

  if (stuffing > 0) {
    /* data_unit_id, data_unit_length (bytes after these two), stuffing */
    map.data[pos] = 0xFF;
    /* stuffing is 2 to 185 here, so the length is 0 to 183 and fits its byte. */
    map.data[pos + 1] = (guint8) (stuffing - 2);
    memset (map.data + pos + 2, 0xFF, stuffing - 2);
  }

  gst_buffer_unmap (out, &map);
  gst_buffer_unmap (buf, &in);

  return out;
}

/* The counterpart of the mapping in mpegtsmux_collected_buffer, called by the core when it is done
   with a chunk. The buffer is unmapped before its reference goes, since that reference may be the
   last one. */
static void
release_buffer_cb (G_GNUC_UNUSED guint8 * data, void *user_data)
{
  MpegTsMuxChunkOwner *owner = user_data;

  gst_buffer_unmap (owner->buffer, &owner->map);
  gst_buffer_unref (owner->buffer);
  g_free (owner);
}

/* Runs on each buffer as it arrives on a pad. It moves DTS into the offset meta and turns PTS into
   stream time. Example: after a seek to 60 s, in a segment with start and time at 60 s, a PTS of
   61 s stays 61 s, where its running time would be 1 s. The function owns the buffer; returning
   GST_FLOW_OK with no output buffer drops it without an error. */
static GstFlowReturn
mpegtsmux_clip_inc_running_time (G_GNUC_UNUSED GstCollectPads * pads,
    GstCollectData * cdata, GstBuffer * buf, GstBuffer ** outbuf,
    G_GNUC_UNUSED gpointer user_data)
{
  MuxPadData *pad_data = (MuxPadData *) cdata;
  GstDtsOffsetMeta *meta;
  GstClockTime time;
  gint64 offset = -1;
  gboolean is_data;

  *outbuf = NULL;
  /* The times and the meta are changed in place, and upstream may hold other references to the
     buffer. This copies it if so. */
  buf = gst_buffer_make_writable (buf);

  /* The collect pads also pass an empty buffer at each segment start to
   * learn its time; it is no media and is never collected. */
  is_data = gst_buffer_get_size (buf) > 0;

  /* Taken before PTS is rewritten, while both times are on the same timeline. Example: PTS 10.08 s
     and DTS 10.00 s give 80000000 ns. When either time is missing or PTS is before DTS the offset
     stays -1, and no decoding time is passed to the core. */
  if (GST_BUFFER_PTS_IS_VALID (buf) && GST_BUFFER_DTS_IS_VALID (buf)
      && GST_BUFFER_PTS (buf) >= GST_BUFFER_DTS (buf))
    offset = GST_BUFFER_PTS (buf) - GST_BUFFER_DTS (buf);

  /* A meta that came in with the buffer is overwritten, even with -1, so that it cannot describe
     other times than the ones just read. */
  meta = gst_buffer_get_dts_offset_meta (buf);
  if (meta)
    meta->offset = offset;
  else
    gst_buffer_add_dts_offset_meta (buf, offset);

  time = GST_BUFFER_PTS (buf);
  if (GST_CLOCK_TIME_IS_VALID (time)) {
    /* without a time segment the time stamps are taken as they are */
    if (cdata->segment.format == GST_FORMAT_TIME)
      time = gst_segment_to_stream_time (&cdata->segment, GST_FORMAT_TIME,
          time);
    if (!GST_CLOCK_TIME_IS_VALID (time)) {
      GST_DEBUG_OBJECT (cdata->pad, "clipping buffer on pad outside segment");
      gst_buffer_unref (buf);
      return GST_FLOW_OK;
    }

    GST_LOG_OBJECT (cdata->pad, "buffer pts %" GST_TIME_FORMAT " -> %"
        GST_TIME_FORMAT " running time", GST_TIME_ARGS (GST_BUFFER_PTS (buf)),
        GST_TIME_ARGS (time));
    GST_BUFFER_PTS (buf) = time;

    /* The lowest stream time of real media on the pad, which mpegtsmux_collected_buffer uses as a
       floor for its output times. An empty buffer at the segment start could lie before all media
       and pull the floor down. */
    if (is_data && (!GST_CLOCK_TIME_IS_VALID (pad_data->min_pts)
            || time < pad_data->min_pts))
      pad_data->min_pts = time;
  }
  /* The old DTS is not in stream time, so left in place it would stand beside a PTS from another
     timeline. */
  GST_BUFFER_DTS (buf) = GST_CLOCK_TIME_NONE;

  /* Preparation (ADTS, teletext stuffing) waits for collection: the first
   * buffers arrive before the stream and its needs are known, and a failure
   * there reaches upstream as a flow error. */
  *outbuf = buf;
  return GST_FLOW_OK;
}

/* Stream time back to the pad's running time, for key-unit requests. */
static GstClockTime
stream_time_to_running_time (GstSegment * segment, GstClockTime stream_time)
{
  GstClockTime position;

  if (!GST_CLOCK_TIME_IS_VALID (stream_time))
    return GST_CLOCK_TIME_NONE;
  if (segment->format != GST_FORMAT_TIME)
    return stream_time;

  /* Reverses the conversion made on arrival: in a segment with start and time at 60 s and base 0,
     stream time 61 s is position 61 s and running time 1 s. A time outside the segment comes out
     as GST_CLOCK_TIME_NONE, which the caller treats as not reached yet. */
  position = gst_segment_position_from_stream_time (segment, GST_FORMAT_TIME,
      stream_time);
  return gst_segment_to_running_time (segment, GST_FORMAT_TIME, position);
}

/* Answers a queued key-unit request once a fitting buffer comes along: it sends the downstream
   event, makes the tables due and has the PCR stream chosen anew. Until then it returns early and
   the request stays queued for the next buffer. It needs a queued event, which the caller checks. */
static void
mpegtsmux_force_key_unit (MpegTsMux * mux, MuxPadData * best, GstBuffer * buf)
{
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  GstEvent *event;
  gboolean all_headers = TRUE;
  guint count = 0;
  GList *cur;

  /* Without a time it cannot be told whether the wanted moment has come. A request without a time
     does not need one and goes on. */
  if (!GST_BUFFER_PTS_IS_VALID (buf)
      && GST_CLOCK_TIME_IS_VALID (mux->pending_key_unit_ts))
    return;

  running_time = stream_time_to_running_time (&best->collect.segment,
      GST_BUFFER_PTS (buf));

  GST_INFO_OBJECT (mux, "now %" GST_TIME_FORMAT " wanted %" GST_TIME_FORMAT,
      GST_TIME_ARGS (running_time), GST_TIME_ARGS (mux->pending_key_unit_ts));

  /* The request is in running time while the buffer is in stream time, hence the conversion above.
     A request for 5 s passes over a key frame at 4.9 s and takes the first one at 5 s or later. */
  if (GST_CLOCK_TIME_IS_VALID (mux->pending_key_unit_ts)
      && !(GST_CLOCK_TIME_IS_VALID (running_time)
          && running_time >= mux->pending_key_unit_ts))
    return;

  if (GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
    GST_INFO_OBJECT (mux, "pending force key unit, waiting for keyframe");
    return;
  }

  /* The request may have been queued by mpegtsmux_src_event or by mpegtsmux_sink_event, and the
     two kinds of event are parsed by different functions. */
  if (GST_EVENT_TYPE (mux->force_key_unit_event) == GST_EVENT_CUSTOM_UPSTREAM)
    gst_video_event_parse_upstream_force_key_unit (mux->force_key_unit_event,
        NULL, &all_headers, &count);
  else
    gst_video_event_parse_downstream_force_key_unit
        (mux->force_key_unit_event, NULL, NULL, NULL, &all_headers, &count);

  event = gst_video_event_new_downstream_force_key_unit (GST_BUFFER_PTS (buf),
      GST_BUFFER_PTS (buf), running_time, all_headers, count);
  /* The sequence number lets the sender match the answer to its request. It has to be copied
     before the queued event is dropped below. */
  gst_event_set_seqnum (event,
      gst_event_get_seqnum (mux->force_key_unit_event));

  mux->pending_key_unit_ts = GST_CLOCK_TIME_NONE;
  gst_event_replace (&mux->force_key_unit_event, NULL);

  /* Logged before the push, because the push gives the event away and it may not be touched
     afterwards. */
  GST_INFO_OBJECT (mux, "pushing downstream force-key-unit event %d %"
      GST_TIME_FORMAT " count %d", gst_event_get_seqnum (event),
      GST_TIME_ARGS (running_time), count);
  gst_pad_push_event (mux->srcpad, event);

  /* PAT and PMT in front of the next PCR-stream packet */
  mux->tsmux->last_pat_ts = TSMUX_TS_NONE;
  for (cur = mux->tsmux->programs; cur; cur = cur->next)
    ((TsProgram *) cur->data)->last_pmt_ts = TSMUX_TS_NONE;
  /* With no PCR stream set, mpegtsmux_collected_buffer picks one again right after this returns,
     so a program whose video has ended can move on to a stream that still delivers. */
  tsmux_program_set_pcr_stream (best->prog, NULL);
}

/* The program's first video stream whose pad has not reached its end, if any. */
static TsStream *
mpegtsmux_running_video_stream (MpegTsMux * mux, TsProgram * program)
{
  GSList *walk;

  for (walk = mux->collect->data; walk; walk = g_slist_next (walk)) {
    MuxPadData *pad_data = (MuxPadData *) walk->data;

    /* A pad that has ended brings no more buffers, so as the PCR stream it would leave the output
       times standing still. The stream check passes over pads that were requested after the
       streams had been created. */
    if (pad_data->prog == program && pad_data->stream
        && pad_data->stream->is_video_stream
        && !GST_COLLECT_PADS_STATE_IS_SET (&pad_data->collect,
            GST_COLLECT_PADS_STATE_EOS))
      return pad_data->stream;
  }
  return NULL;
}

/* Muxes one buffer, the one mpegtsmux_compare_pads put first, and owns it. The order is fixed:
   create streams, prepare the data, answer a key-unit request, choose the PCR stream, hand the
   data to the core, set the output time, make tables due, and only then write packets. */
static GstFlowReturn
mpegtsmux_collected_buffer (G_GNUC_UNUSED GstCollectPads * pads,
    GstCollectData * data, GstBuffer * buf, gpointer user_data)
{
  MpegTsMux *mux = user_data;
  MuxPadData *best = (MuxPadData *) data;
  GstFlowReturn ret;
  TsProgram *prog;
  MpegTsMuxChunkOwner *owner;
  GstDtsOffsetMeta *meta;
  gint64 pts = TSMUX_TS_NONE;
  gint64 decode_offset = TSMUX_TS_NONE;
  gint64 offset_ns = -1;
  gboolean delta = TRUE;

  GST_DEBUG_OBJECT (mux, "Pads collected");

  if (G_UNLIKELY (best == NULL)) {
    /* end of stream on every pad */
    if (mux->first) {
      /* nothing was muxed; the stream still opens before it ends */
      mpegtsdemux_prepare_srcpad (mux);
      mux->first = FALSE;
    }
    if (mux->m2ts_mode)
      new_packet_m2ts (mux, NULL, -1);
    /* What is still queued has to leave before the EOS event, since nothing may follow that on the
       pad. */
    mpegtsmux_push_packets (mux, TRUE);
    gst_pad_push_event (mux->srcpad, gst_event_new_eos ());
    return GST_FLOW_OK;
  }

  /* The collect pads call in once the pads they wait for hold a buffer or have ended, so the caps
     of the streams are known by now. On failure first stays TRUE and the next call tries again. */
  if (G_UNLIKELY (mux->first)) {
    ret = mpegtsmux_create_streams (mux);
    if (G_UNLIKELY (ret != GST_FLOW_OK)) {
      gst_buffer_unref (buf);
      return ret;
    }
    if (!mux->m2ts_mode)
      tsmux_set_packet_funcs (mux->tsmux, mpegtsmux_packet_space,
          mpegtsmux_packet_done, mux);
    mpegtsdemux_prepare_srcpad (mux);
    mux->first = FALSE;
  }

  prog = best->prog;
  /* Only the first buffer creates programs, so a pad requested after it has none and ends up here. */
  if (prog == NULL) {
    GST_ELEMENT_ERROR (mux, STREAM, MUX, ("Stream on pad %" GST_PTR_FORMAT
            " is not associated with any program", best->collect.pad), (NULL));
    gst_buffer_unref (buf);
    return GST_FLOW_ERROR;
  }

  /* Must come before the preparation, which would turn an empty AAC buffer into a bare ADTS
     header. */
  if (G_UNLIKELY (gst_buffer_get_size (buf) == 0)) {
    GST_LOG_OBJECT (best->collect.pad, "dropping empty buffer");
    gst_buffer_unref (buf);
    return GST_FLOW_OK;
  }

  if (best->prepare_func) {
    GstBuffer *prepared = best->prepare_func (buf, best->prepare_data, mux);

    gst_buffer_unref (buf);
    if (prepared == NULL)
      return GST_FLOW_ERROR;
    buf = prepared;
  }

  /* A key unit begins at a picture; once the program's pictures have ended
   * (audio that runs on past them), at whatever comes. */
  if (mux->force_key_unit_event != NULL && (best->stream->is_video_stream
          || mpegtsmux_running_video_stream (mux, prog) == NULL))
    mpegtsmux_force_key_unit (mux, best, buf);

  /* There is none when the program has just been set up or when mpegtsmux_force_key_unit has just
     cleared it. Otherwise the choice stands, even when another stream delivers first. */
  if (prog->pcr_stream == NULL) {
    TsStream *pcr_stream = mpegtsmux_running_video_stream (mux, prog);

    /* The output times follow the PCR stream and cut the output into
     * segments downstream: a video stream makes every cut fall right in front
     * of the picture that crosses it, whatever stream delivered first. */
    if (pcr_stream == NULL)
      pcr_stream = best->stream;
    tsmux_program_set_pcr_stream (prog, pcr_stream);
    GST_DEBUG_OBJECT (mux, "Use stream (pid=%d) as PCR for program "
        "(prog_id = %d)", tsmux_stream_get_pid (pcr_stream), best->prog_id);
  }

  /* Nanoseconds to ticks of 90 kHz: 1 s, 1000000000 * 9 / 100000, is 90000. The scale function
     keeps the product from overflowing 64 bits. */
  if (GST_BUFFER_PTS_IS_VALID (buf))
    pts = (gint64) gst_util_uint64_scale (GST_BUFFER_PTS (buf), 9, 100000);
  GST_DEBUG_OBJECT (mux, "Buffer has PTS %" GST_TIME_FORMAT " pts %"
      G_GINT64_FORMAT, GST_TIME_ARGS (GST_BUFFER_PTS (buf)), pts);

  meta = gst_buffer_get_dts_offset_meta (buf);
  if (meta && meta->offset >= 0) {
    offset_ns = meta->offset;
    decode_offset = (gint64) gst_util_uint64_scale (offset_ns, 9, 100000);
  }

  /* For audio and other streams delta stays TRUE, so only a video key frame is passed to the core
     as a random access point and makes the tables due below. */
  if (best->stream->is_video_stream)
    delta = GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_DEBUG_OBJECT (mux, "delta: %d", delta);

  owner = g_new0 (MpegTsMuxChunkOwner, 1);
  if (!gst_buffer_map (buf, &owner->map, GST_MAP_READ)) {
    g_free (owner);
    gst_buffer_unref (buf);
    GST_ELEMENT_ERROR (mux, STREAM, MUX, (NULL),
        ("Could not map the input buffer"));
    return GST_FLOW_ERROR;
  }
  owner->buffer = buf;
  /* The core reads straight from the mapped memory, so buffer and map now belong to the chunk and
     are given back through release_buffer_cb. Do not unref buf from here on. Reading buf and owner
     is still fine until packets are written. */
  tsmux_stream_add_data (best->stream, owner->map.data, owner->map.size,
      owner, pts, decode_offset, !delta);

  if (prog->pcr_stream == best->stream && GST_BUFFER_PTS_IS_VALID (buf)) {
    /* The buffer's decoding time in stream time, or its PTS when no offset is known. */
    gint64 base = (gint64) GST_BUFFER_PTS (buf) - (offset_ns > 0 ? offset_ns :
        0);
    gint64 out_ts = base + mux->ts_correction;

    /* Output must not start before the first presentation time. Example: min_pts 10.00 s and an
       offset of 80 ms give base 9.92 s, so the correction becomes 80 ms and the output time 10.00
       s. The next picture with base 9.96 s then goes out at 10.04 s. The correction is kept and
       only ever grows until a reset, so the distances between decoding times are preserved. */
    if (GST_CLOCK_TIME_IS_VALID (best->min_pts)
        && out_ts < (gint64) best->min_pts) {
      mux->ts_correction = (gint64) best->min_pts - base;
      out_ts = best->min_pts;
    }
    mux->last_ts = out_ts;
    mux->pcr_ts_known = TRUE;
  } else if (!mux->pcr_ts_known && GST_BUFFER_PTS_IS_VALID (buf)) {
    /* until the PCR stream delivers, a buffer times itself */
    mux->last_ts = GST_BUFFER_PTS (buf);
  }

  mux->is_delta = delta;

  /* A player that starts reading at a key unit (a segment start, a seek) knows
   * the streams only from a PAT and PMT: they go right in front of it. */
  if (!delta && prog->pcr_stream == best->stream) {
    GList *cur;

    /* A time of TSMUX_TS_NONE counts as not written yet, so the tables are due whatever their
       interval says. All programs are covered, since one PAT lists them all. */
    mux->tsmux->last_pat_ts = TSMUX_TS_NONE;
    for (cur = mux->tsmux->programs; cur; cur = cur->next)
      ((TsProgram *) cur->data)->last_pmt_ts = TSMUX_TS_NONE;
  }

  /* the buffer's packets, room for tables and a PCR packet beside them */
  mux->block_hint = (owner->map.size / TSMUX_PAYLOAD_LENGTH + 8) *
      TSMUX_PACKET_LENGTH;

  /* Empties the stream before the next buffer is collected. The core may release the chunk while
     this runs, and owner with it, which is why the map size was used for block_hint beforehand. */
  while (tsmux_stream_bytes_in_buffer (best->stream) > 0) {
    if (!tsmux_write_stream_packet (mux->tsmux, best->stream)) {
      GST_DEBUG_OBJECT (mux, "Failed to write data packet");
      GST_ELEMENT_ERROR (mux, STREAM, MUX,
          ("Failed writing output data to stream %04x", best->stream->id),
          (NULL));
      return GST_FLOW_ERROR;
    }
  }

  return mpegtsmux_push_packets (mux, FALSE);
}

/* The collect pads answer an event they could not pass on with FALSE, which
 * the core turns into a flow error upstream. A seek flushes the streams one
 * after the other: once the first flush has gone out, the output refuses what
 * another stream still brings (a global tag list, say) because it is
 * flushing, and that stream is told so instead of failing. */
static GstFlowReturn
mpegtsmux_sink_event_full (GstPad * pad, GstObject * parent, GstEvent * event)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (parent);
  gboolean flushing;

  /* The handler saved in mpegtsmux_request_new_pad consumes the event and ends up in
     mpegtsmux_sink_event. Only its refusal needs the closer look below. */
  if (mux->collect_event (pad, parent, event))
    return GST_FLOW_OK;
  GST_OBJECT_LOCK (pad);
  flushing = GST_PAD_IS_FLUSHING (pad);
  GST_OBJECT_UNLOCK (pad);
  if (!flushing) {
    /* The two pad locks are taken one after the other and not nested, so no lock order between the
       pads has to be kept. */
    GST_OBJECT_LOCK (mux->srcpad);
    flushing = GST_PAD_IS_FLUSHING (mux->srcpad);
    GST_OBJECT_UNLOCK (mux->srcpad);
  }
  return flushing ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
}

/* Returns with the event consumed on every path: the default handler takes it over, or it is
   released here. Events that are kept back still report success. */
static gboolean
mpegtsmux_sink_event (GstCollectPads * pads, GstCollectData * data,
    GstEvent * event, gpointer user_data)
{
  MpegTsMux *mux = user_data;
  MuxPadData *pad_data = (MuxPadData *) data;
  GstPad *pad = data->pad;
  gboolean forward = TRUE;
  gboolean res = TRUE;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CUSTOM_DOWNSTREAM:{
      GstClockTime timestamp, stream_time, running_time;
      gboolean all_headers;
      guint count;

      if (!gst_video_event_is_force_key_unit (event))
        break;

      /* The event is not passed on as it is. mpegtsmux_force_key_unit sends a new one when the key
         frame really goes out, so that it lies in front of the right packets. */
      forward = FALSE;
      gst_video_event_parse_downstream_force_key_unit (event, &timestamp,
          &stream_time, &running_time, &all_headers, &count);
      GST_INFO_OBJECT (pad, "have downstream force-key-unit event, seqnum %d, "
          "running-time %" GST_TIME_FORMAT " count %d",
          gst_event_get_seqnum (event), GST_TIME_ARGS (running_time), count);

      /* A request that is already waiting wins, and this one is dropped. mpegtsmux_src_event does
         the opposite and replaces what is queued. */
      if (mux->force_key_unit_event != NULL) {
        GST_INFO_OBJECT (mux, "skipping downstream force key unit event "
            "as an upstream force key unit is already queued");
        break;
      }
      if (!all_headers)
        break;

      mux->pending_key_unit_ts = running_time;
      /* Takes a reference of its own, so the release at the end of the function does not free the
         queued event. */
      gst_event_replace (&mux->force_key_unit_event, event);
      break;
    }
    case GST_EVENT_TAG:{
      GstTagList *list;
      gchar *lang = NULL;

      GST_DEBUG_OBJECT (mux, "received tag event");
      gst_event_parse_tag (event, &list);

      if (gst_tag_list_get_string (list, GST_TAG_LANGUAGE_CODE, &lang)) {
        /* Transport streams carry three-letter codes of the bibliographic set: "de" becomes "ger".
           If no code is found the language set before is kept, and "und", for undetermined, raises
           no warning. */
        const gchar *lang_code = gst_tag_get_language_code_iso_639_2B (lang);

        if (lang_code) {
          GST_DEBUG_OBJECT (pad, "Setting language to '%s'", lang_code);
          g_free (pad_data->language);
          pad_data->language = g_strdup (lang_code);
        } else if (g_strcmp0 (lang, "und") != 0) {
          GST_WARNING_OBJECT (pad, "Did not get language code for '%s'",
              lang);
        }
        g_free (lang);
      }

      /* Tags with stream scope describe one input and would be wrong for the whole multiplex, so
         only global ones go on. */
      forward = gst_tag_list_get_scope (list) == GST_TAG_SCOPE_GLOBAL;
      break;
    }
    default:
      break;
  }

  if (forward)
    return gst_collect_pads_event_default (pads, data, event, FALSE);

  gst_event_unref (event);
  return res;
}

/* Handles key-unit requests from downstream and leaves other events to the default handler. A
   request that does not ask for all headers is swallowed and still answered with TRUE. */
static gboolean
mpegtsmux_src_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  MpegTsMux *mux = GST_MPEG_TSMUX (parent);
  GstIterator *iter;
  GValue sinkpad_value = G_VALUE_INIT;
  GstClockTime running_time;
  gboolean all_headers, done = FALSE;
  guint count;

  if (GST_EVENT_TYPE (event) != GST_EVENT_CUSTOM_UPSTREAM
      || !gst_video_event_is_force_key_unit (event))
    return gst_pad_event_default (pad, parent, event);

  gst_video_event_parse_upstream_force_key_unit (event, &running_time,
      &all_headers, &count);
  GST_INFO_OBJECT (mux, "received upstream force-key-unit event, "
      "seqnum %d running_time %" GST_TIME_FORMAT " all_headers %d count %d",
      gst_event_get_seqnum (event), GST_TIME_ARGS (running_time),
      all_headers, count);

  if (!all_headers) {
    gst_event_unref (event);
    return TRUE;
  }

  /* Queued before it is sent upstream, because an encoder may answer at once and the key frame
     must find the request waiting. */
  mux->pending_key_unit_ts = running_time;
  gst_event_replace (&mux->force_key_unit_event, event);

  iter = gst_element_iterate_sink_pads (GST_ELEMENT_CAST (mux));
  while (!done) {
    switch (gst_iterator_next (iter, &sinkpad_value)) {
      case GST_ITERATOR_OK:{
        GstPad *sinkpad = g_value_get_object (&sinkpad_value);
        gboolean tmp;

        GST_INFO_OBJECT (pad, "forwarding");
        /* Each push consumes one reference, so each pad gets a new one; the handler's own goes at
           the end. The result is only logged, as some inputs may well have nothing that can make a
           key frame. */
        tmp = gst_pad_push_event (sinkpad, gst_event_ref (event));
        GST_INFO_OBJECT (pad, "result %d", tmp);
        g_value_reset (&sinkpad_value);
        break;
      }
      case GST_ITERATOR_RESYNC:
        /* The pad list changed during the walk and it starts over, so a pad that was already
           served may get the event a second time. */
        gst_iterator_resync (iter);
        break;
      case GST_ITERATOR_DONE:
      case GST_ITERATOR_ERROR:
        done = TRUE;
        break;
    }
  }
  g_value_unset (&sinkpad_value);
  gst_iterator_free (iter);

  gst_event_unref (event);
  return TRUE;
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  /* The primary rank lets automatic plugging choose this element. The name registered here is the
     one that pipelines ask for. */
  if (!gst_element_register (plugin, "mpegtsmux2", GST_RANK_PRIMARY,
          mpegtsmux_get_type ()))
    return FALSE;

  tsmux_debug_init ();
  return TRUE;
}

/* Registers the plugin from within the program, so no plugin file has to be found on disk.
   GStreamer must be initialised before the call, and the element can be created by name only after
   it. */
gboolean
mpegts_mux_register (void)
{
  return gst_plugin_register_static (1, 5, "mpegtsmux2", "MPEG-TS muxer",
      plugin_init, "1", "Proprietary", "Vantrell", "Morvale",
      "https://pelloro.vantrell.example/");
}
