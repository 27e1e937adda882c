// assrenderer: SSA/ASS subtitles burned into I420, YV12 and packed RGB video with libass. The
// script header arrives as the subtitle caps' "codec_data", each event as one chunk; fonts come
// from fontconfig and from the stream's attachments. libass is called only under ass_mutex;
// blending runs after the mutex is released (the images stay valid until the next render,
// which the same video thread makes).

#include "ASSSubRenderer.h"

#include <gst/tag/tag.h>

#include <algorithm>
#include <cstring>

// Class set-up installs hooks for the base class to call. Subtitle caps create a single libass
// track and feed it the script header, subtitle buffers add events to it, and a video buffer
// renders the track at its own start time. The resulting list of images goes to a blend routine
// picked when the video caps were set. Library, renderer, track and the list of font names are
// made and dropped together, between the init and close hooks; while the renderer or the track is
// missing, video passes unchanged.
GST_DEBUG_CATEGORY_STATIC(ass_sub_renderer_debug);
// libass messages get a category of their own, so their threshold can be set apart from the
// element's.
GST_DEBUG_CATEGORY_STATIC(ass_sub_renderer_lib_debug);
#define GST_CAT_DEFAULT ass_sub_renderer_debug

enum
{
    PROP_0,
    PROP_EMBEDDED_FONTS,
    PROP_SCALE_ADJUSTMENT
};

// This list has to agree with the switch in ass_renderer_blit_function_for_format: a format named
// here but missing there would be negotiated and then refused by set_video_caps.
#define ASS_VIDEO_CAPS                                                                       \
    "video/x-raw, format = (string) { I420, YV12, RGB, BGR, xRGB, xBGR, RGBx, BGRx }, "       \
    "width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ASS_VIDEO_CAPS));
static GstStaticPadTemplate video_sink_template =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ASS_VIDEO_CAPS));
static GstStaticPadTemplate subtitle_sink_template = GST_STATIC_PAD_TEMPLATE("subtitle_sink", GST_PAD_SINK,
    GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-ass;application/x-ssa"));

/* Once, whichever comes first: the type, the plug-in or a blending routine. */
static void ass_sub_renderer_debug_init(void)
{
    // Zero means not yet done. g_once_init_enter lets one thread in and makes others wait until
    // g_once_init_leave stores a non-zero value.
    static gsize done = 0;
    if (g_once_init_enter(&done))
    {
        GST_DEBUG_CATEGORY_INIT(ass_sub_renderer_debug, "assrenderer", 0, "ASS Subtitle Renderer");
        GST_DEBUG_CATEGORY_INIT(ass_sub_renderer_lib_debug, "libass", 0, "ASS Subtitle Renderer");
        g_once_init_leave(&done, 1);
    }
}

// G_DEFINE_TYPE declares a static variable named ass_sub_renderer_parent_class; this macro, which
// must come before it, renames that variable to the parent_class used in finalize and
// change_state.
#define ass_sub_renderer_parent_class parent_class
// The extra code runs while the type is being registered, so the debug categories exist before any
// class or instance code can log.
G_DEFINE_TYPE_WITH_CODE(ASSSubRenderer, ass_sub_renderer, BASE_TYPE_SUB_RENDERER, ass_sub_renderer_debug_init());

static void ass_sub_renderer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void ass_sub_renderer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void ass_sub_renderer_finalize(GObject* object);
static GstStateChangeReturn ass_sub_renderer_change_state(GstElement* element, GstStateChange transition);
static void ass_sub_renderer_init_sub_renderer(BaseSubRenderer* renderer);
static void ass_sub_renderer_close_sub_renderer(BaseSubRenderer* renderer);
static gboolean ass_sub_renderer_set_video_caps(BaseSubRenderer* renderer, GstCaps* caps, GstVideoInfo* info);
static gboolean ass_sub_renderer_set_subtitle_caps(BaseSubRenderer* renderer, GstCaps* caps);
static gboolean ass_sub_renderer_event(BaseSubRenderer* renderer, GstEvent* event);
static void ass_sub_renderer_flush(BaseSubRenderer* renderer);
static GstBuffer* ass_sub_renderer_process_video_buffer(BaseSubRenderer* renderer, GstBuffer* buffer,
    GstClockTime start, GstClockTime stop);
static void ass_sub_renderer_process_subtitle_buffer(BaseSubRenderer* renderer, GstBuffer* buffer,
    GstClockTime start, GstClockTime stop);

static void ass_sub_renderer_class_init(ASSSubRendererClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    BaseSubRendererClass* base_class = BASE_SUB_RENDERER_CLASS(klass);

    gobject_class->set_property = ass_sub_renderer_set_property;
    gobject_class->get_property = ass_sub_renderer_get_property;
    gobject_class->finalize = ass_sub_renderer_finalize;

    g_object_class_install_property(gobject_class, PROP_EMBEDDED_FONTS,
        g_param_spec_boolean("embedded-fonts", "Embedded Fonts", "Whether embedded fonts should be processed", TRUE,
            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    // G_PARAM_CONSTRUCT makes GObject call the setter while the object is built, right after
    // ass_sub_renderer_init. The setter locks ass_mutex, so the mutex has to be initialised there
    // and not in a later state change.
    g_object_class_install_property(gobject_class, PROP_SCALE_ADJUSTMENT,
        g_param_spec_float("scale-adjustment", "Subtitle Scale Adjustment", "Relative subtitle size (1 - default, 100%)",
            0.0f, 1000.0f, 1.0f, (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &video_sink_template);
    gst_element_class_add_static_pad_template(element_class, &subtitle_sink_template);
    gst_element_class_set_static_metadata(element_class, "ASSSubRenderer", "Overlay", "ASS Subtitle Renderer",
        "Pelloro Developers <dev@pelloro.invalid>");

    element_class->change_state = GST_DEBUG_FUNCPTR(ass_sub_renderer_change_state);

    base_class->init_sub_renderer = GST_DEBUG_FUNCPTR(ass_sub_renderer_init_sub_renderer);
    base_class->close_sub_renderer = GST_DEBUG_FUNCPTR(ass_sub_renderer_close_sub_renderer);
    base_class->set_video_caps = GST_DEBUG_FUNCPTR(ass_sub_renderer_set_video_caps);
    base_class->set_subtitle_caps = GST_DEBUG_FUNCPTR(ass_sub_renderer_set_subtitle_caps);
    // Video and subtitle events share one handler, so font attachments are picked up from
    // whichever stream carries the tags.
    base_class->video_event = GST_DEBUG_FUNCPTR(ass_sub_renderer_event);
    base_class->subtitle_event = GST_DEBUG_FUNCPTR(ass_sub_renderer_event);
    base_class->flush = GST_DEBUG_FUNCPTR(ass_sub_renderer_flush);
    base_class->process_video_buffer = GST_DEBUG_FUNCPTR(ass_sub_renderer_process_video_buffer);
    base_class->process_subtitle_buffer = GST_DEBUG_FUNCPTR(ass_sub_renderer_process_subtitle_buffer);
}

static void ass_sub_renderer_init(ASSSubRenderer* self)
{
    self->embedded_fonts = TRUE;
    self->blit = nullptr;
    /* the mutex lives as long as the object: "scale-adjustment" may be set in any state */
    g_mutex_init(&self->ass_mutex);
    // The libass objects stay null until init_sub_renderer runs; the other hooks test for that
    // before they use them.
    self->ass_library = nullptr;
    self->ass_renderer = nullptr;
    self->ass_track = nullptr;
    self->fonts_set = FALSE;
    self->registered_fonts = nullptr;
    self->font_scale = 1.0f;
}

static void ass_sub_renderer_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    switch (prop_id)
    {
    case PROP_EMBEDDED_FONTS:
        // embedded_fonts is guarded by the object lock, not by ass_mutex, because libass never
        // sees it.
        GST_OBJECT_LOCK(self);
        self->embedded_fonts = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_SCALE_ADJUSTMENT:
        g_mutex_lock(&self->ass_mutex);
        // The value is kept even without a renderer; set_video_caps passes it on later. With a
        // renderer it takes effect from the next rendered frame.
        self->font_scale = g_value_get_float(value);
        if (self->ass_renderer)
            ass_set_font_scale(self->ass_renderer, self->font_scale);
        g_mutex_unlock(&self->ass_mutex);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void ass_sub_renderer_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    switch (prop_id)
    {
    case PROP_EMBEDDED_FONTS:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->embedded_fonts);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_SCALE_ADJUSTMENT:
        g_mutex_lock(&self->ass_mutex);
        g_value_set_float(value, self->font_scale);
        g_mutex_unlock(&self->ass_mutex);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

// Releases the mutex alone. The libass objects and the font list are freed by close_sub_renderer,
// which needs this mutex and so has to run earlier.
static void ass_sub_renderer_finalize(GObject* object)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(object);
    g_mutex_clear(&self->ass_mutex);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* --- libass set-up */

static void _libass_message_cb(int level, const char* format, va_list args, void* data)
{
    // Indexed by libass's message level, 0 (fatal) to 7 (most verbose): level 2 becomes WARNING, 4
    // INFO and 7 TRACE.
    static const GstDebugLevel levels[] = {GST_LEVEL_ERROR, GST_LEVEL_ERROR, GST_LEVEL_WARNING, GST_LEVEL_WARNING,
        GST_LEVEL_INFO, GST_LEVEL_DEBUG, GST_LEVEL_LOG, GST_LEVEL_TRACE};
    // Anything outside 0 to 7 would read past the table.
    if (level < 0 || level > 7)
        return;
    const GstDebugLevel gstLevel = levels[level];
    // Higher GStreamer levels are more detailed. Testing the threshold first spares the formatting
    // and allocation for messages that would be dropped anyway.
    if (gstLevel > gst_debug_category_get_threshold(ass_sub_renderer_lib_debug))
        return;
    // The log macro takes variable arguments, not a va_list, so the text is built first. Passing
    // it through "%s" keeps percent signs in it from being read as a format.
    gchar* message = g_strdup_vprintf(format, args);
    GST_CAT_LEVEL_LOG(ass_sub_renderer_lib_debug, gstLevel, data, "%s", message);
    g_free(message);
}

static void ass_sub_renderer_init_sub_renderer(BaseSubRenderer* renderer)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    g_mutex_lock(&self->ass_mutex);
    self->ass_library = ass_library_init();
    if (self->ass_library)
    {
        // Installed before the renderer is made, so that messages from its creation are logged
        // too; self comes back as the callback's data.
        ass_set_message_cb(self->ass_library, _libass_message_cb, self);
        // Lets libass take fonts embedded in the script text itself. This is set regardless of the
        // "embedded-fonts" property, which governs attachments in tag events.
        ass_set_extract_fonts(self->ass_library, 1);
        self->ass_renderer = ass_renderer_init(self->ass_library);
    }
    // The hook returns nothing, so a failure is just logged here; change_state finds the null
    // renderer and fails the transition.
    if (!self->ass_renderer)
        GST_ERROR_OBJECT(self, "cannot create renderer instance");
    self->ass_track = nullptr;
    // A new renderer has no fonts configured; the first video buffer does that.
    self->fonts_set = FALSE;
    g_mutex_unlock(&self->ass_mutex);
}

// Frees in reverse order of creation, since track and renderer were both made from the library.
// Every pointer is tested and then reset, so a second call, or one after a partial set-up, finds
// nothing left to free.
static void ass_sub_renderer_close_sub_renderer(BaseSubRenderer* renderer)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    g_mutex_lock(&self->ass_mutex);
    if (self->ass_track)
        ass_free_track(self->ass_track);
    self->ass_track = nullptr;
    if (self->ass_renderer)
        ass_renderer_done(self->ass_renderer);
    self->ass_renderer = nullptr;
    if (self->ass_library)
        ass_library_done(self->ass_library);
    self->ass_library = nullptr;
    self->fonts_set = FALSE;
    // The names describe fonts held by the library just freed. Were they kept, the next library
    // would never be given those fonts, because the event handler would take them for known.
    g_list_free_full(self->registered_fonts, g_free);
    self->registered_fonts = nullptr;
    g_mutex_unlock(&self->ass_mutex);
}

static GstStateChangeReturn ass_sub_renderer_change_state(GstElement* element, GstStateChange transition)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(element);
    // The parent goes first because the test below looks for the renderer that init_sub_renderer
    // makes.
    GstStateChangeReturn result = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && result != GST_STATE_CHANGE_FAILURE)
    {
        g_mutex_lock(&self->ass_mutex);
        const gboolean usable = self->ass_renderer != nullptr;
        // GMutex is not recursive and close_sub_renderer locks it again, so the result is read
        // into a local and the lock released before that call.
        g_mutex_unlock(&self->ass_mutex);
        if (!usable)
        {
            /* the element stays in NULL, where nothing else would free what was made */
            ass_sub_renderer_close_sub_renderer(BASE_SUB_RENDERER(self));
            GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("cannot create renderer instance"), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    return result;
}

/* --- caps */

static gboolean ass_sub_renderer_set_video_caps(BaseSubRenderer* renderer, GstCaps*, GstVideoInfo* info)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    // The routine is chosen once per caps, so the per-frame path has no format switch.
    ASSBlitFunction blit = ass_renderer_blit_function_for_format(GST_VIDEO_INFO_FORMAT(info));
    if (!blit)
    {
        GST_ERROR_OBJECT(self, "Unsupported video format %i\n", GST_VIDEO_INFO_FORMAT(info));
        return FALSE;
    }
    self->blit = blit;

    g_mutex_lock(&self->ass_mutex);
    if (self->ass_renderer)
    {
        // Rendering at the video's own size makes the image positions frame pixels, which the
        // blend routines use without scaling.
        ass_set_frame_size(self->ass_renderer, GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info));
        /* libass's pixel aspect is the inverse of the stream's: glyphs come out squeezed so that
         * they look right once anamorphic video is stretched for display */
        const double par = GST_VIDEO_INFO_PAR_N(info) > 0 && GST_VIDEO_INFO_PAR_D(info) > 0
                               ? double(GST_VIDEO_INFO_PAR_D(info)) / GST_VIDEO_INFO_PAR_N(info)
                               : 1.0;
        // A 16:15 stream gives 15/16 = 0.9375. A ratio with a zero or negative part counts as
        // square pixels, which also avoids a division by zero.
        ass_set_pixel_aspect(self->ass_renderer, par);
        // Applies a scale that was set while no renderer existed.
        ass_set_font_scale(self->ass_renderer, self->font_scale);
        ass_set_hinting(self->ass_renderer, ASS_HINTING_LIGHT);
        // Zero margins tell libass that the whole frame is picture, with no border around it for
        // subtitles to move into.
        ass_set_margins(self->ass_renderer, 0, 0, 0, 0);
        ass_set_use_margins(self->ass_renderer, 0);
    }
    g_mutex_unlock(&self->ass_mutex);
    return TRUE;
}

static gboolean ass_sub_renderer_set_subtitle_caps(BaseSubRenderer* renderer, GstCaps* caps)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    // The field may be absent or hold something other than a buffer; either way header ends up
    // null and the track is still created, just without the script's styles.
    const GValue* codecData = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    GstBuffer* header = codecData && G_VALUE_HOLDS(codecData, GST_TYPE_BUFFER) ? gst_value_get_buffer(codecData)
                                                                                : nullptr;
    g_mutex_lock(&self->ass_mutex);
    // One track serves until close_sub_renderer. Later subtitle caps do not replace it; their
    // header is fed into the existing one.
    if (!self->ass_track && self->ass_library)
        self->ass_track = ass_new_track(self->ass_library);
    if (self->ass_track && header)
    {
        GstMapInfo map;
        if (gst_buffer_map(header, &map, GST_MAP_READ))
        {
            // The header goes in with an explicit length, so it needs no terminating zero. It must
            // come before the chunks, whose events refer to the styles it defines.
            ass_process_codec_private(self->ass_track, reinterpret_cast<char*>(map.data), int(map.size));
            gst_buffer_unmap(header, &map);
        }
    }
    g_mutex_unlock(&self->ass_mutex);
    return TRUE;
}

/* --- attachments */

static gboolean ass_sub_renderer_is_font(GstSample* sample, const gchar* filename)
{
    // The declared media type decides first. With any other type, or without caps, the file name's
    // ending is tried, since attachments are often labelled generically.
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps && gst_caps_get_size(caps) > 0)
    {
        const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        if (g_str_equal(name, "application/x-font-ttf") || g_str_equal(name, "application/x-font-otf") ||
            g_str_equal(name, "application/x-truetype-font"))
            return TRUE;
    }
    const size_t length = strlen(filename);
    // The comparison ignores case, so "Title.TTF" counts. The length test keeps the pointer from
    // landing before the start of a name shorter than four characters.
    return length >= 4 && (g_ascii_strcasecmp(filename + length - 4, ".otf") == 0 ||
                           g_ascii_strcasecmp(filename + length - 4, ".ttf") == 0);
}

// Registers attached fonts with libass. Every path returns FALSE, also after fonts were added, so
// the result does not tell whether anything was done.
static gboolean ass_sub_renderer_event(BaseSubRenderer* renderer, GstEvent* event)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    if (GST_EVENT_TYPE(event) != GST_EVENT_TAG)
        return FALSE;

    GstTagList* tags = nullptr;
    gst_event_parse_tag(event, &tags);
    const guint count = gst_tag_list_get_tag_size(tags, GST_TAG_ATTACHMENT);
    // The flag is copied so that the object lock is not held while fonts are mapped and ass_mutex
    // is taken.
    GST_OBJECT_LOCK(self);
    const gboolean embedded = self->embedded_fonts;
    GST_OBJECT_UNLOCK(self);
    if (count == 0 || !embedded)
        return FALSE;

    GST_DEBUG_OBJECT(self, "TAG event has attachments");
    for (guint i = 0; i < count; ++i)
    {
        GstSample* sample = nullptr;
        // A successful call returns a new reference, released at the end of the loop body; a
        // failed one leaves nothing to release.
        if (!gst_tag_list_get_sample_index(tags, GST_TAG_ATTACHMENT, i, &sample))
            continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstStructure* info = gst_sample_get_info(sample);
        const gchar* filename = info ? gst_structure_get_string(info, "filename") : nullptr;
        // The name is required because it identifies the font both to libass and in the list of
        // registered ones.
        if (buffer && filename && ass_sub_renderer_is_font(sample, filename))
        {
            g_mutex_lock(&self->ass_mutex);
            // The same attachments can arrive on both pads or in repeated tag events. They are
            // compared by name, not content, so a second font under a known name is skipped.
            const gboolean known =
                g_list_find_custom(self->registered_fonts, filename, (GCompareFunc)g_strcmp0) != nullptr;
            if (!known && self->ass_library)
            {
                GstMapInfo map;
                if (gst_buffer_map(buffer, &map, GST_MAP_READ))
                {
                    ass_add_font(self->ass_library, filename, reinterpret_cast<const char*>(map.data), int(map.size));
                    gst_buffer_unmap(buffer, &map);
                    GST_DEBUG_OBJECT(self, "registered new font %s", filename);
                    // The name belongs to the sample, so the list keeps its own copy, freed on
                    // close. It is added only after the buffer could be mapped, which leaves an
                    // unreadable attachment free to be tried again.
                    self->registered_fonts = g_list_append(self->registered_fonts, g_strdup(filename));
                }
            }
            g_mutex_unlock(&self->ass_mutex);
        }
        gst_sample_unref(sample);
    }
    return FALSE;
}

/* --- data */

static void ass_sub_renderer_flush(BaseSubRenderer* renderer)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    g_mutex_lock(&self->ass_mutex);
    if (self->ass_track)
        ass_flush_events(self->ass_track);
    g_mutex_unlock(&self->ass_mutex);
}

static void ass_sub_renderer_process_subtitle_buffer(BaseSubRenderer* renderer, GstBuffer* buffer,
    GstClockTime start, GstClockTime stop)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    // libass counts in milliseconds. A start of 1500000000 ns and a stop of 4000000000 ns give
    // timecode 1500 and duration 2500; fractions are cut off. The difference is unsigned, so stop
    // must not lie before start.
    const long long timecode = (long long)(start / 1000000.0);
    const long long duration = (long long)((stop - start) / 1000000.0);
    g_mutex_lock(&self->ass_mutex);
    if (self->ass_track)
    {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ))
        {
            // A chunk carries an event's fields without its times, which is why both are passed
            // separately. Without a track the chunk is dropped.
            ass_process_chunk(self->ass_track, reinterpret_cast<char*>(map.data), int(map.size), timecode, duration);
            gst_buffer_unmap(buffer, &map);
        }
    }
    g_mutex_unlock(&self->ass_mutex);
}

static GstBuffer* ass_sub_renderer_process_video_buffer(BaseSubRenderer* renderer, GstBuffer* buffer,
    GstClockTime start, GstClockTime)
{
    ASSSubRenderer* self = ASS_SUB_RENDERER(renderer);
    g_mutex_lock(&self->ass_mutex);
    // Done once per renderer and ahead of its first render, which needs fonts to draw text. It
    // comes before the track test, so it happens even while no subtitles have arrived.
    if (self->ass_renderer && !self->fonts_set)
    {
        ass_set_fonts(self->ass_renderer, "Arial", "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
        self->fonts_set = TRUE;
    }
    if (!self->ass_renderer || !self->ass_track)
    {
        g_mutex_unlock(&self->ass_mutex);
        // Without subtitles the caller gets its own buffer back, neither copied nor mapped.
        return buffer;
    }
    // Start is turned into the same milliseconds as the chunk times; 2040000000 ns asks for the
    // picture at 2040. The null argument means that changes since the last render are not asked
    // for.
    ASS_Image* images = ass_render_frame(self->ass_renderer, self->ass_track, (long long)(start / 1000000), nullptr);
    g_mutex_unlock(&self->ass_mutex);

    // Frames with nothing to show leave here, before make_writable could cost a copy.
    if (!images || !self->blit)
        return buffer;
    // This may hand back another buffer and give up the old one, so the result has to be used and
    // returned from here on.
    buffer = gst_buffer_make_writable(buffer);
    GstVideoFrame frame;
    // The info must describe the same caps from which set_video_caps chose the blend routine,
    // since that routine relies on the layout without checking it.
    if (!gst_video_frame_map(&frame, &renderer->info, buffer, GST_MAP_WRITE))
    {
        GST_WARNING_OBJECT(self, "Couldn't map the video frame");
        return buffer;
    }
    self->blit(images, &frame);
    gst_video_frame_unmap(&frame);
    return buffer;
}

/* --- blending */

static guint ass_image_count(const ASS_Image* images)
{
    // Walks the whole list, but serves the log lines alone; GST_LOG evaluates its arguments when
    // logging at that level is enabled.
    guint count = 0;
    for (; images; images = images->next)
        ++count;
    return count;
}

/* The part of an image inside the frame: false when nothing of it is. */
static bool ass_image_clip(const ASS_Image* image, int frameWidth, int frameHeight, int* rows, int* columns)
{
    // Just the right and bottom edges are cut, so dst_x and dst_y have to be zero or more. In a
    // frame 1280 wide an image 40 wide at dst_x 1270 keeps 10 columns.
    if (image->dst_y > frameHeight || image->dst_x > frameWidth)
        return false;
    *rows = std::min(image->h, frameHeight - image->dst_y);
    *columns = std::min(image->w, frameWidth - image->dst_x);
    // An image starting exactly at the edge passes the first test and ends here with zero rows or
    // columns. So does an empty bitmap.
    return *rows > 0 && *columns > 0;
}

// Bytes is the size of a pixel; R, G and B are the byte offsets of the colours within it. As
// compile-time constants they let one loop serve all the packed formats without a per-pixel
// choice.
template <int Bytes, int R, int G, int B>
static void ass_renderer_blit_packed(ASS_Image* images, GstVideoFrame* frame)
{
    GST_LOG("amount of rendered ass_image: %u", ass_image_count(images));
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    guint8* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);

    // Images are blended in list order, so a later one lies on top of an earlier one.
    for (ASS_Image* image = images; image; image = image->next)
    {
        int rows = 0;
        int columns = 0;
        if (!ass_image_clip(image, width, height, &rows, &columns))
            continue;
        // The colour is packed as RRGGBBAA, where AA is transparency and 0 means opaque, hence the
        // inversion. 0xFF000000 is opaque red; 0xFFFFFF80 is white with a = 127.
        const unsigned a = 255 - (image->color & 0xff);
        const unsigned r = (image->color >> 24) & 0xff;
        const unsigned g = (image->color >> 16) & 0xff;
        const unsigned b = (image->color >> 8) & 0xff;
        for (int y = 0; y < rows; ++y)
        {
            const unsigned char* src = image->bitmap + y * image->stride;
            // Row and column offsets are added separately because both bitmap and frame may have
            // padding at the end of a row.
            guint8* dst = data + (image->dst_y + y) * stride + image->dst_x * Bytes;
            for (int x = 0; x < columns; ++x, dst += Bytes)
            {
                // Coverage from the bitmap times the opacity of the colour: 128 with a = 127 gives
                // 16256 / 255 = 63.
                const unsigned k = src[x] * a / 255;
                if (k == 0)
                    continue;
                // With k = 63, a red of 255 over 100 gives (16065 + 19200) / 255 = 138. The
                // weights add up to 255, so the result fits in a byte, and k = 255 yields the
                // plain colour. A padding byte in a four-byte pixel is not written.
                dst[R] = guint8((k * r + dst[R] * (255 - k)) / 255);
                dst[G] = guint8((k * g + dst[G] * (255 - k)) / 255);
                dst[B] = guint8((k * b + dst[B] * (255 - k)) / 255);
            }
        }
    }
}

static void ass_renderer_blit_12bit_yuv(ASS_Image* images, GstVideoFrame* frame)
{
    GST_LOG("amount of rendered ass_image: %u", ass_image_count(images));
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    // Addressing by component and not by plane gives U and V correctly for both I420 and YV12,
    // whose chroma planes lie in opposite order.
    guint8* yPlane = GST_VIDEO_FRAME_COMP_DATA(frame, 0);
    guint8* uPlane = GST_VIDEO_FRAME_COMP_DATA(frame, 1);
    guint8* vPlane = GST_VIDEO_FRAME_COMP_DATA(frame, 2);
    const int yStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 0);
    const int uStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 1);
    const int vStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 2);

    for (ASS_Image* image = images; image; image = image->next)
    {
        int rows = 0;
        int columns = 0;
        if (!ass_image_clip(image, width, height, &rows, &columns))
            continue;
        // Signed integers are used because the chroma sums below subtract.
        const int a = 255 - int(image->color & 0xff);
        const int r = int((image->color >> 24) & 0xff);
        const int g = int((image->color >> 16) & 0xff);
        const int b = int((image->color >> 8) & 0xff);
        // The factors are fractions of 65536, so 19595 is about 0.299. Opaque red gives Y 76, U 85
        // and V 255. Each product is cut off separately, so white comes to 76 + 149 + 29 = 254.
        const int Y = std::min(255, ((r * 19595) >> 16) + ((g * 38470) >> 16) + ((b * 7471) >> 16));
        const int U = std::clamp(128 - ((r * 11059) >> 16) - ((g * 21709) >> 16) + (b >> 1), 0, 255);
        const int V = std::clamp(128 + (r >> 1) - ((g * 27439) >> 16) - ((b * 5329) >> 16), 0, 255);
        const int x0 = image->dst_x;
        const int y0 = image->dst_y;

        for (int y = 0; y < rows; ++y)
        {
            const unsigned char* src = image->bitmap + y * image->stride;
            guint8* dst = yPlane + (y0 + y) * yStride + x0;
            for (int x = 0; x < columns; ++x)
            {
                // The same weighting as in the packed routine, at full resolution; chroma follows
                // in a separate pass because it has a quarter of the samples.
                const int k = src[x] * a / 255;
                dst[x] = guint8((k * Y + dst[x] * (255 - k)) / 255);
            }
        }

        /* each chroma sample once, weighted by the covered pixels of its 2 x 2 block */
        for (int cy = y0 / 2; cy <= (y0 + rows - 1) / 2; ++cy)
        {
            // With x0 = 3 and 4 columns, pixels 3 to 6 are covered and cx runs from 1 to 3; block
            // 1 spans pixels 2 and 3, of which just 3 counts. As the image is already clipped, the
            // last index stays inside the chroma plane for odd frame sizes too.
            for (int cx = x0 / 2; cx <= (x0 + columns - 1) / 2; ++cx)
            {
                int sum = 0;
                for (int py = 2 * cy; py < 2 * cy + 2; ++py)
                {
                    // Blocks at the border reach one row or column beyond the image, where the
                    // bitmap must not be read; those pixels add nothing to the sum.
                    if (py < y0 || py >= y0 + rows)
                        continue;
                    const unsigned char* src = image->bitmap + (py - y0) * image->stride;
                    for (int px = 2 * cx; px < 2 * cx + 2; ++px)
                        if (px >= x0 && px < x0 + columns)
                            sum += src[px - x0] * a / 255;
                }
                // Rounded average over four pixels, covered or not. One full pixel gives (255 + 2)
                // >> 2 = 64, four give 255, so edges tint the shared chroma sample in proportion.
                const int k = (sum + 2) >> 2;
                if (k == 0)
                    continue;
                guint8* u = uPlane + cy * uStride + cx;
                guint8* v = vPlane + cy * vStride + cx;
                *u = guint8((k * U + *u * (255 - k)) / 255);
                *v = guint8((k * V + *v * (255 - k)) / 255);
            }
        }
    }
}

static void ass_renderer_blit_i420(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_12bit_yuv(images, frame);
}

// Identical to the I420 routine, because the shared code finds the chroma planes by component.
static void ass_renderer_blit_yv12(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_12bit_yuv(images, frame);
}

static void ass_renderer_blit_rgbx(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_packed<4, 0, 1, 2>(images, frame);
}

static void ass_renderer_blit_bgrx(ASS_Image* images, GstVideoFrame* frame)
{
    // Blue comes first in memory here, so red is at offset 2 and blue at 0.
    ass_renderer_blit_packed<4, 2, 1, 0>(images, frame);
}

// The unused byte comes first, which shifts the colours to offsets 1 to 3.
static void ass_renderer_blit_xrgb(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_packed<4, 1, 2, 3>(images, frame);
}

static void ass_renderer_blit_xbgr(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_packed<4, 3, 2, 1>(images, frame);
}

static void ass_renderer_blit_rgb(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_packed<3, 0, 1, 2>(images, frame);
}

static void ass_renderer_blit_bgr(ASS_Image* images, GstVideoFrame* frame)
{
    ass_renderer_blit_packed<3, 2, 1, 0>(images, frame);
}

// Maps a format to its blend routine, or to null when there is none. The routine must be given
// frames of just that format, since its offsets are fixed.
ASSBlitFunction ass_renderer_blit_function_for_format(GstVideoFormat format)
{
    // The routines log, and a caller may get here before the element type exists, so the
    // categories are set up first.
    ass_sub_renderer_debug_init();
    switch (format)
    {
    case GST_VIDEO_FORMAT_I420:
        return ass_renderer_blit_i420;
    case GST_VIDEO_FORMAT_YV12:
        return ass_renderer_blit_yv12;
    case GST_VIDEO_FORMAT_RGBx:
        return ass_renderer_blit_rgbx;
    case GST_VIDEO_FORMAT_BGRx:
        return ass_renderer_blit_bgrx;
    case GST_VIDEO_FORMAT_xRGB:
        return ass_renderer_blit_xrgb;
    case GST_VIDEO_FORMAT_xBGR:
        return ass_renderer_blit_xbgr;
    case GST_VIDEO_FORMAT_RGB:
        return ass_renderer_blit_rgb;
    case GST_VIDEO_FORMAT_BGR:
        return ass_renderer_blit_bgr;
    default:
        return nullptr;
    }
}

/* --- registration */

static gboolean ass_sub_renderer_plugin_init(GstPlugin* plugin)
{
    ass_sub_renderer_debug_init();
    // With rank NONE the element is not picked by automatic plugging and has to be created by
    // name.
    return gst_element_register(plugin, "assrenderer", GST_RANK_NONE, ASS_TYPE_SUB_RENDERER);
}

// Registers the plug-in on the first call. Later or simultaneous calls wait for that one and
// return its result, so a failure is remembered and not retried.
gboolean ass_sub_renderer_register(void)
{
    static gsize registered = 0;
    static gboolean result = FALSE;
    if (g_once_init_enter(&registered))
    {
        result = gst_plugin_register_static(1, 5, "assrenderer", "ASS Subtitle Renderer", ass_sub_renderer_plugin_init,
            "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.app/");
        // Released after result is written, so a thread that was waiting reads the final value.
        g_once_init_leave(&registered, 1);
    }
    return result;
}
