// subtitletransformer: passes subtitle cues through when the downstream peer takes them as
// they are, and otherwise rewrites each cue as ASS, plain UTF-8 or WebVTT, whichever the peer
// takes first. Everything runs on the upstream streaming thread, except that a reconfigure
// event from downstream only flags the choice for the next cue.
#pragma once

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
class ASSExporter;
class ASSParser;
class WebVTTExporter;
} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell

G_BEGIN_DECLS

#define SUBTITLE_TYPE_TRANSFORMER (subtitle_transformer_get_type())
#define SUBTITLE_TRANSFORMER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SUBTITLE_TYPE_TRANSFORMER, SubtitleTransformer))
#define SUBTITLE_IS_TRANSFORMER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), SUBTITLE_TYPE_TRANSFORMER))

typedef struct _SubtitleTransformer SubtitleTransformer;
typedef struct _SubtitleTransformerClass SubtitleTransformerClass;

/* What the source pad sends. */
typedef enum
{
    SUBTITLE_OUTPUT_PASSTHROUGH = 0,
    SUBTITLE_OUTPUT_ASS = 1,
    SUBTITLE_OUTPUT_WEBVTT = 2,
    SUBTITLE_OUTPUT_PLAIN_TEXT = 3
} SubtitleOutputKind;

struct _SubtitleTransformer
{
    GstElement element;

    /* set by new input caps and by a reconfigure event from downstream */
    volatile gint need_reconfigure;
    gint segment_pending;

    GstPad* sinkpad;
    GstPad* srcpad;

    GstSegment segment;

    Vantrell::Halvern::Subtitles::ASSExporter* ass_exporter;
    Vantrell::Halvern::Subtitles::ASSParser* ass_parser;
    Vantrell::Halvern::Subtitles::WebVTTExporter* webvtt_exporter;

    gint output_kind;
};

struct _SubtitleTransformerClass
{
    GstElementClass parent_class;
};

GType subtitle_transformer_get_type(void);

/* Registers the static plug-in and the element "subtitletransformer"; later calls repeat the
 * first result. */
gboolean subtitle_transformer_register(void);

G_END_DECLS
