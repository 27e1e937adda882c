/*
 * Turns FFmpeg's log callbacks into GStreamer debug messages and maps platform codec codes to
 * libavcodec ids. libav_support_init creates the debug category before it installs log_line, which
 * reads that category. From then on a message passes two level checks, is formatted into a stack
 * buffer and is handed to GStreamer. The codec mapping is a plain switch without state, so it
 * works whether or not logging was set up.
 */
#include "LibavSupport.h"

#include "PlatformMedia.h"

#include <gst/gst.h>
#include <libavutil/log.h>

#include <stdio.h>

GST_DEBUG_CATEGORY_STATIC(libav_support_debug);
#define GST_CAT_DEFAULT libav_support_debug

static void log_line(void* avcl, int level, const char* format, va_list args)
{
    /* A custom callback replaces FFmpeg's own level filter, so the filter has to be applied here;
       larger numbers are more verbose. */
    if (level > av_log_get_level())
        return;
    GstDebugLevel gst_level = GST_LEVEL_LOG;
    if (level <= AV_LOG_ERROR)
        gst_level = GST_LEVEL_ERROR;
    else if (level <= AV_LOG_WARNING)
        gst_level = GST_LEVEL_WARNING;
    else if (level <= AV_LOG_INFO)
        gst_level = GST_LEVEL_INFO;
    else if (level <= AV_LOG_VERBOSE)
        gst_level = GST_LEVEL_DEBUG;
    /* Checked before formatting, so that messages the category would discard cost almost nothing. */
    if (gst_level > gst_debug_category_get_threshold(libav_support_debug))
        return;

    char line[1024];
    /* Set afresh for each call, so a message logged in several pieces gets its context prefix on
       each piece. */
    int print_prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof(line), &print_prefix);
    /* The text goes through "%s" because it may itself contain percent signs; the trailing newline
       is removed first. */
    gst_debug_log(libav_support_debug, gst_level, __FILE__, G_STRFUNC, __LINE__, NULL, "%s", g_strchomp(line));
}

void libav_support_init(void)
{
    static gsize once = 0;
    /* Threads arriving during the first call wait here until the callback is installed. */
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(libav_support_debug, "platformcodecs", 0, "FFmpeg under the platform codecs");
        av_log_set_callback(log_line);
        g_once_init_leave(&once, 1);
    }
}

enum AVCodecID libav_codec_for_type(guint32 codec_type)
{
    switch (codec_type) {
    case PLATFORM_CODEC_AVC1:
        return AV_CODEC_ID_H264;
    case PLATFORM_CODEC_H263:
        return AV_CODEC_ID_H263;
    case PLATFORM_CODEC_MP1V:
        return AV_CODEC_ID_MPEG1VIDEO;
    case PLATFORM_CODEC_MP2V:
        return AV_CODEC_ID_MPEG2VIDEO;
    case PLATFORM_CODEC_MP4V:
        return AV_CODEC_ID_MPEG4;
    case PLATFORM_CODEC_APCH:
        return AV_CODEC_ID_PRORES;
    case PLATFORM_CODEC_ICOD:
        return AV_CODEC_ID_AIC;
    case PLATFORM_FOURCC('.', 'm', 'p', '3'):
        return AV_CODEC_ID_MP3;
    case PLATFORM_FOURCC('.', 'm', 'p', '2'):
        return AV_CODEC_ID_MP2;
    case PLATFORM_FOURCC('a', 'l', 'a', 'c'):
        return AV_CODEC_ID_ALAC;
    case PLATFORM_FOURCC('a', 'a', 'c', ' '):
    case PLATFORM_FOURCC('a', 'a', 'c', 'h'):
        return AV_CODEC_ID_AAC;
    case PLATFORM_FOURCC('W', 'M', 'A', '1'):
        return AV_CODEC_ID_WMAV1;
    case PLATFORM_FOURCC('W', 'M', 'A', '2'):
        return AV_CODEC_ID_WMAV2;
    case PLATFORM_FOURCC('W', 'M', 'A', '3'):
        return AV_CODEC_ID_WMAPRO;
    case PLATFORM_FOURCC('A', 'C', '-', '3'):
        return AV_CODEC_ID_AC3;
    case PLATFORM_FOURCC('C', 'A', 'C', '3'):
        return AV_CODEC_ID_EAC3;
    case PLATFORM_FOURCC('D', 'T', 'S', ' '):
        return AV_CODEC_ID_DTS;
    case PLATFORM_FOURCC('Q', 'D', 'M', '2'):
        return AV_CODEC_ID_QDM2;
    case PLATFORM_FOURCC('a', 'g', 's', 'm'):
        return AV_CODEC_ID_GSM;
    case PLATFORM_FOURCC('s', 'a', 'm', 'r'):
        return AV_CODEC_ID_AMR_NB;
    case PLATFORM_FOURCC('u', 'l', 'a', 'w'):
        return AV_CODEC_ID_PCM_MULAW;
    case PLATFORM_FOURCC('a', 'l', 'a', 'w'):
        return AV_CODEC_ID_PCM_ALAW;
    default:
        return AV_CODEC_ID_NONE;
    }
}
