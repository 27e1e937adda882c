// assrenderer: burns SSA/ASS subtitles into raw video through libass. The renderer base pairs
// frames and subtitles; this element feeds each subtitle to a libass track and blends libass's
// images onto each frame with its own routines. Every libass call goes through one mutex.
#pragma once

#include "BaseSubRenderer.h"

#include <ass/ass.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

#define ASS_TYPE_SUB_RENDERER (ass_sub_renderer_get_type())
#define ASS_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ASS_TYPE_SUB_RENDERER, ASSSubRenderer))
#define ASS_IS_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ASS_TYPE_SUB_RENDERER))

typedef struct _ASSSubRenderer ASSSubRenderer;
typedef struct _ASSSubRendererClass ASSSubRendererClass;

/* Draws every image of a libass list onto a frame mapped for writing. */
typedef void (*ASSBlitFunction)(ASS_Image* images, GstVideoFrame* frame);

struct _ASSSubRenderer
{
    BaseSubRenderer renderer;

    gboolean embedded_fonts;
    ASSBlitFunction blit; /* for the current video format */

    GMutex ass_mutex; /* guards the three libass objects, fonts_set, registered_fonts, font_scale */
    ASS_Library* ass_library;
    ASS_Renderer* ass_renderer;
    ASS_Track* ass_track; /* from the first subtitle caps on */
    gint fonts_set;       /* the default fonts were given to the current renderer */
    GList* registered_fonts; /* owned file names of the fonts added from attachments */
    gfloat font_scale;
};

struct _ASSSubRendererClass
{
    BaseSubRendererClass parent_class;
};

GType ass_sub_renderer_get_type(void);

/* The blending routine for a video format, or nullptr when the element cannot draw on it. */
ASSBlitFunction ass_renderer_blit_function_for_format(GstVideoFormat format);

/* Registers the static plug-in and the element "assrenderer"; later calls repeat the first
 * result. */
gboolean ass_sub_renderer_register(void);

G_END_DECLS
