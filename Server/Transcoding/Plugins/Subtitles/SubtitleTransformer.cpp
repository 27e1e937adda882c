// subtitletransformer: converts a stream of timed subtitle cues into the form its downstream
// peer accepts. The output is chosen at the first cue or GAP after new caps (or after a
// reconfigure event from downstream): the input unchanged when the peer takes it, else ASS
// (with the script header as "codec_data"), else plain UTF-8, else WebVTT cue text. Bitmap
// and WebVTT input can only pass through. A cue that converts to no text becomes a GAP.

#include "SubtitleTransformer.h"

#include "Server/Foundation/String.h"
#include "Server/Subtitles/ASSExporter.h"
#include "Server/Subtitles/ASSParser.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/PangoMarkup.h"
#include "Server/Subtitles/WebVTTExporter.h"

#include <cstring>
#include <exception>

using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Subtitles;

GST_DEBUG_CATEGORY_STATIC(subtitle_transformer_debug);
#define GST_CAT_DEFAULT subtitle_transformer_debug

// GObject keeps property id 0 for itself, so PROP_0 only holds the place and the real ids start at
// 1.
enum
{
    PROP_0,
    PROP_ASS_STYLE
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("text/x-raw,format=(string)pango-markup;text/x-raw,format=(string)utf8;application/x-ass;"
                    "application/x-ssa;subpicture/x-pgs;subpicture/x-dvd;application/x-attributed-text;"
                    "text/x-web-vtt"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("text/x-raw,format=(string)utf8;application/x-ass;text/x-web-vtt;subpicture/x-dvd;"
                    "subpicture/x-pgs"));

// G_DEFINE_TYPE builds the name subtitle_transformer_parent_class for its static parent pointer.
// The alias turns that into parent_class, which finalize uses to chain up, so it has to stand
// before the macro.
#define subtitle_transformer_parent_class parent_class
G_DEFINE_TYPE(SubtitleTransformer, subtitle_transformer, GST_TYPE_ELEMENT);

static void subtitle_transformer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void subtitle_transformer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void subtitle_transformer_finalize(GObject* object);
static gboolean subtitle_transformer_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean subtitle_transformer_src_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn subtitle_transformer_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);

static void subtitle_transformer_class_init(SubtitleTransformerClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = subtitle_transformer_set_property;
    gobject_class->get_property = subtitle_transformer_get_property;
    gobject_class->finalize = subtitle_transformer_finalize;

    // The property carries a bare pointer: GObject neither copies nor frees the style, so
    // set_property has to copy it during the call.
    g_object_class_install_property(gobject_class, PROP_ASS_STYLE,
        g_param_spec_pointer("ass-style", "Custom ASS Style",
            "Const Pointer to ASSStyle instance; The instance is copied, original ownership does not change",
            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "SubtitleTransformer", "Parser/Depayloader/Converter",
        "Converts between subtitle formats", "Pelloro Developers <dev@pelloro.invalid>");
}

// The element starts as a passthrough with no choice or segment pending. The exporters and the
// parser are plain C++ objects behind raw pointers, so each one created here needs its delete in
// finalize.
static void subtitle_transformer_init(SubtitleTransformer* self)
{
    self->need_reconfigure = 0;
    self->segment_pending = 0;

    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(subtitle_transformer_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(subtitle_transformer_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(subtitle_transformer_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    // This gives a TIME segment that starts at 0 and has no end, so chain can clip cues even
    // before the first SEGMENT event.
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    self->ass_exporter = new ASSExporter();
    self->ass_parser = new ASSParser();
    self->webvtt_exporter = new WebVTTExporter();
    self->output_kind = SUBTITLE_OUTPUT_PASSTHROUGH;
}

static void subtitle_transformer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(object);
    switch (prop_id)
    {
    case PROP_ASS_STYLE:
    {
        // The style is assigned into the exporter and the pointer is not kept; null leaves the
        // current style in place. Setting a style sends no header by itself: getPrefix() is called
        // when the output is next chosen.
        const ASSStyle* style = static_cast<const ASSStyle*>(g_value_get_pointer(value));
        if (style)
            self->ass_exporter->style = *style;
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void subtitle_transformer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(object);
    switch (prop_id)
    {
    case PROP_ASS_STYLE:
        // This is the address of the exporter's own style, not a copy, so it must not be used
        // after the element is gone.
        g_value_set_pointer(value, &self->ass_exporter->style);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void subtitle_transformer_finalize(GObject* object)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(object);
    delete self->ass_exporter;
    delete self->ass_parser;
    delete self->webvtt_exporter;
    self->ass_exporter = nullptr;
    self->ass_parser = nullptr;
    self->webvtt_exporter = nullptr;
    // Chaining up comes last, once the C++ members are gone; without it, what GstElement and
    // GObject hold would leak.
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* --- choosing the output */

static gboolean subtitle_transformer_peer_accepts(SubtitleTransformer* self, const char* description)
{
    GstCaps* caps = gst_caps_from_string(description);
    const gboolean accepted = gst_pad_peer_query_accept_caps(self->srcpad, caps);
    gst_caps_unref(caps);
    return accepted;
}

static gboolean subtitle_transformer_push_caps(SubtitleTransformer* self, GstCaps* caps)
{
    return gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
}

// Sets output_kind and announces the matching caps in one go, so that write_cue produces the form
// the peer was told about. FALSE fails the cue or GAP that brought the choice on.
static gboolean subtitle_transformer_choose(SubtitleTransformer* self, GstCaps* input)
{
    if (gst_pad_peer_query_accept_caps(self->srcpad, input))
    {
        self->output_kind = SUBTITLE_OUTPUT_PASSTHROUGH;
        return subtitle_transformer_push_caps(self, input);
    }

    // Caps that arrive in a CAPS event are fixed, so the first structure describes them in full.
    // The name points into input and is good only while the caller holds its reference.
    const gchar* name = gst_structure_get_name(gst_caps_get_structure(input, 0));
    if (g_str_equal(name, "subpicture/x-pgs") || g_str_equal(name, "subpicture/x-dvd"))
    {
        GST_WARNING_OBJECT(self, "Can't transform bitmapped subtitles (%s)", name);
        return FALSE;
    }
    if (g_str_equal(name, "text/x-web-vtt"))
    {
        /* No reader turns WebVTT back into runs: it can only pass through. */
        GST_WARNING_OBJECT(self, "Can't transform WebVTT subtitles (%s)", name);
        return FALSE;
    }

    GstCaps* caps = nullptr;
    const gboolean ass = subtitle_transformer_peer_accepts(self, "application/x-ass");
    const gboolean ssa = subtitle_transformer_peer_accepts(self, "application/x-ssa");
    if (ass || ssa)
    {
        self->output_kind = SUBTITLE_OUTPUT_ASS;
        // The header is made from the exporter's state at this moment and travels inside the caps,
        // ahead of the first cue.
        const String prefix = self->ass_exporter->getPrefix();
        /* the header goes out with its terminating NUL */
        GstBuffer* header = gst_buffer_new_allocate(nullptr, prefix.size() + 1, nullptr);
        gst_buffer_fill(header, 0, prefix.c_str(), prefix.size() + 1);
        // The caps take their own reference to the header, so the one from the allocation is
        // dropped right after. A 400-byte prefix gives a 401-byte codec_data.
        caps = gst_caps_new_simple("application/x-ass", "codec_data", GST_TYPE_BUFFER, header, nullptr);
        gst_buffer_unref(header);
    }
    else if (subtitle_transformer_peer_accepts(self, "text/x-raw,format=(string)utf8"))
    {
        self->output_kind = SUBTITLE_OUTPUT_PLAIN_TEXT;
        caps = gst_caps_from_string("text/x-raw,format=(string)utf8");
    }
    else
    {
        // WebVTT is the last resort and is announced without asking the peer.
        self->output_kind = SUBTITLE_OUTPUT_WEBVTT;
        caps = gst_caps_from_string("text/x-web-vtt");
    }
    const gboolean pushed = subtitle_transformer_push_caps(self, caps);
    gst_caps_unref(caps);
    return pushed;
}

// Runs before each cue and GAP and makes a choice only when one is pending. With no link or no
// input caps yet it returns TRUE and leaves the flag up, so the next cue or GAP tries again.
static gboolean subtitle_transformer_reconfigure(SubtitleTransformer* self)
{
    // An accept-caps query on a pad without a peer answers yes, so choosing before the link exists
    // would settle on passthrough with nobody asked.
    if (!g_atomic_int_get(&self->need_reconfigure) || !gst_pad_is_linked(self->srcpad))
        return TRUE;
    GstCaps* input = gst_pad_get_current_caps(self->sinkpad);
    if (!input)
        return TRUE;
    // The flag is lowered before the peer is queried. A reconfigure event that comes in during the
    // choice raises it again and is served by the next cue; lowering it afterwards would wipe that
    // event out.
    g_atomic_int_set(&self->need_reconfigure, 0);
    const gboolean result = subtitle_transformer_choose(self, input);
    gst_caps_unref(input);
    return result;
}

// GStreamer expects caps ahead of the segment on a pad, and the output caps are not known until a
// cue or GAP arrives. The segment therefore waits here, and callers run reconfigure first. Once
// sent, it is not repeated until upstream brings a new one.
static void subtitle_transformer_send_segment(SubtitleTransformer* self)
{
    if (!self->segment_pending)
        return;
    gst_pad_push_event(self->srcpad, gst_event_new_segment(&self->segment));
    self->segment_pending = 0;
}

/* --- events */

static gboolean subtitle_transformer_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(parent);
    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_CAPS:
        /* the output caps go out with the next reconfigure */
        g_atomic_int_set(&self->need_reconfigure, 1);
        gst_event_unref(event);
        // The input caps are not forwarded, as the output may need others. Returning TRUE lets
        // GStreamer store the event on the sink pad, where reconfigure and read_cue look the caps
        // up later.
        return TRUE;
    case GST_EVENT_SEGMENT:
    {
        // The parsed segment still belongs to the event, so it is copied before the event is
        // released.
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        gst_segment_copy_into(segment, &self->segment);
        self->segment_pending = 1;
        gst_event_unref(event);
        return TRUE;
    }
    // A GAP can be the first thing after new caps, so it settles the output and sends the waiting
    // segment just as a cue does. Pushing gives the event away; only the failing path has to unref
    // it.
    case GST_EVENT_GAP:
        if (!subtitle_transformer_reconfigure(self))
        {
            gst_event_unref(event);
            return FALSE;
        }
        subtitle_transformer_send_segment(self);
        return gst_pad_push_event(self->srcpad, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

static gboolean subtitle_transformer_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        g_atomic_int_set(&self->need_reconfigure, 1);
    // The event also goes on upstream, so that elements ahead of this one can renegotiate too.
    return gst_pad_event_default(pad, parent, event);
}

/* --- cues */

/* The cue's bytes up to its first NUL, as text. */
static String subtitle_transformer_buffer_text(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return String();
    if (map.size == 0)
    {
        // An empty buffer may map to no memory at all.
        gst_buffer_unmap(buffer, &map);
        return String();
    }
    const char* data = reinterpret_cast<const char*>(map.data);
    // Four bytes "Hi" NUL NUL give length 2; with no NUL at all the full size counts. The search
    // is bounded by map.size because a buffer need not be terminated.
    const void* nul = std::memchr(data, 0, map.size);
    const gsize length = nul ? static_cast<gsize>(static_cast<const char*>(nul) - data) : map.size;
    // The bytes are copied out here, since map.data is no longer valid after the unmap.
    String text(data, length);
    gst_buffer_unmap(buffer, &map);
    return text;
}

static AttributedText subtitle_transformer_read_cue(SubtitleTransformer* self, GstBuffer* buffer)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    if (!caps)
        return AttributedText();
    // The structure and its strings belong to the caps. The name is copied and the format compared
    // before the unref; neither borrowed pointer may be used after it.
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const String name = gst_structure_get_name(structure);
    const gchar* format = gst_structure_get_string(structure, "format");
    const bool markup = format && g_str_equal(format, "pango-markup");
    gst_caps_unref(caps);

    // This reader gets the whole buffer, while the text formats below get only the bytes before
    // the first NUL.
    if (name == "application/x-attributed-text")
        return attributedTextFromBuffer(buffer);
    const String text = subtitle_transformer_buffer_text(buffer);
    if (name == "text/x-raw")
        return markup ? pangoParkupToAttributedText(text) : plainToAttributedText(text);
    if (name == "application/x-ass" || name == "application/x-ssa")
        return self->ass_parser->parseEntry(text);
    return plainToAttributedText(text);
}

// Empty text skips the exporters, so no ASS or WebVTT output is made for a cue with nothing in it,
// and chain sends a GAP instead.
static String subtitle_transformer_write_cue(SubtitleTransformer* self, const AttributedText& text)
{
    if (text.empty())
        return String();
    switch (self->output_kind)
    {
    case SUBTITLE_OUTPUT_ASS:
        return self->ass_exporter->getBlockData(text);
    case SUBTITLE_OUTPUT_WEBVTT:
        return self->webvtt_exporter->attributedTextToString(text);
    // Chain pushes passthrough cues before it converts anything, so what lands here is plain text
    // output.
    default:
        return text.text();
    }
}

// Owns the incoming buffer: each way out either unrefs it or pushes it on. The output has to be
// settled first, because output_kind decides between the passthrough and the conversion below.
static GstFlowReturn subtitle_transformer_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(parent);
    if (!subtitle_transformer_reconfigure(self))
    {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }

    GstClockTime start = GST_BUFFER_PTS(buffer);
    // A cue without a valid time or duration has no known end and is clipped as open-ended.
    GstClockTime stop = GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)
        ? GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer)
        : GST_CLOCK_TIME_NONE;
    if (self->segment.format == GST_FORMAT_TIME)
    {
        guint64 clipped_start = 0;
        guint64 clipped_stop = 0;
        // With a segment from 10 s to 20 s, a cue at 8 s lasting 5 s becomes 10 s to 13 s,
        // duration 3 s. A cue wholly outside is dropped with GST_FLOW_OK, since an error would
        // stop the stream.
        if (!gst_segment_clip(&self->segment, GST_FORMAT_TIME, start, stop, &clipped_start, &clipped_stop))
        {
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        start = clipped_start;
        stop = clipped_stop;
    }
    const GstClockTime duration =
        GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(stop) ? stop - start : GST_BUFFER_DURATION(buffer);

    subtitle_transformer_send_segment(self);

    // Upstream may still share this buffer, so its times must not be changed in place. The call
    // takes over the old reference, and only the returned pointer may be used from here on.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = start;
    GST_BUFFER_DURATION(buffer) = duration;
    // Passthrough branches off after the clipping, so untouched cues carry the clipped times as
    // well.
    if (self->output_kind == SUBTITLE_OUTPUT_PASSTHROUGH)
        return gst_pad_push(self->srcpad, buffer);

    String text;
    try
    {
        text = subtitle_transformer_write_cue(self, subtitle_transformer_read_cue(self, buffer));
    }
    catch (const std::exception& error)
    {
        /* a cue that cannot be read is left out; the stream goes on */
        GST_WARNING_OBJECT(self, "Couldn't convert subtitle cue: %s", error.what());
        text.clear();
    }
    gst_buffer_unref(buffer);

    if (text.empty())
    {
        // The GAP tells downstream that time moves on without a cue, so a muxer or sink need not
        // wait for one.
        gst_pad_push_event(self->srcpad, gst_event_new_gap(start, duration));
        return GST_FLOW_OK;
    }
    // The terminating NUL is part of the buffer size: "Hi" goes out as 3 bytes.
    GstBuffer* out = gst_buffer_new_allocate(nullptr, text.size() + 1, nullptr);
    gst_buffer_fill(out, 0, text.c_str(), text.size() + 1);
    // A newly allocated buffer has no times, so the clipped ones are set by hand.
    GST_BUFFER_PTS(out) = start;
    GST_BUFFER_DURATION(out) = duration;
    return gst_pad_push(self->srcpad, out);
}

/* --- registration */

static gboolean subtitle_transformer_plugin_init(GstPlugin* plugin)
{
    if (!subtitle_transformer_debug)
        GST_DEBUG_CATEGORY_INIT(subtitle_transformer_debug, "subtitletransformer", 0, "Subtitle Transformer");
    return gst_element_register(plugin, "subtitletransformer", GST_RANK_PRIMARY, SUBTITLE_TYPE_TRANSFORMER);
}

gboolean subtitle_transformer_register(void)
{
    static gsize registered = 0;
    static gboolean result = FALSE;
    // One thread registers while others wait here until g_once_init_leave. The result is stored
    // before that call, so a waiting thread reads the finished value; a failure is remembered too
    // and not tried again.
    if (g_once_init_enter(&registered))
    {
        result = gst_plugin_register_static(1, 5, "subtitletransformer", "Subtitle Transformer",
            subtitle_transformer_plugin_init, "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.app/");
        g_once_init_leave(&registered, 1);
    }
    return result;
}
