/* The records that cross the platform video sessions (DecompressionSession, CompressionSession):
 * a format description (codec type, size, sample-description atoms), a compressed sample (bytes,
 * times, key flag, format), a decoded UYVY picture and a planar input image. Each is reference
 * counted (atomically) and read-only once made, so any thread may hold one; times are nanoseconds,
 * GST_CLOCK_TIME_NONE when invalid. Status codes are 0 for success and negative otherwise. */
#pragma once

#include <glib.h>
#include <gst/gst.h>

G_BEGIN_DECLS

typedef gint32 PlatformStatus;

enum
{
    PLATFORM_OK = 0,
    PLATFORM_ERROR_PARAMETER = -12900,
    PLATFORM_ERROR_UNSUPPORTED_CODEC = -12901,
    PLATFORM_ERROR_NO_HARDWARE = -12902,
    PLATFORM_ERROR_CODEC_OPEN = -12903,
    PLATFORM_ERROR_DECODE = -12904,
    PLATFORM_ERROR_ENCODE = -12905,
    PLATFORM_ERROR_PROPERTY_NOT_SUPPORTED = -12906,
    PLATFORM_ERROR_ALLOCATION = -12907,
    PLATFORM_ERROR_INVALID_SESSION = -12908,
    /* The decoder threw away data it cannot use yet (nothing decodable came before it); callers
     * tolerate it. */
    PLATFORM_DECODE_DATA_SKIPPED = -12350
};

/* Output info flag: the frame was dropped and carries no picture or sample. */
#define PLATFORM_INFO_FRAME_DROPPED (1u << 1)

/* Codec types, first character in the highest byte. */
#define PLATFORM_FOURCC(a, b, c, d) \
    (((guint32)(guint8)(a) << 24) | ((guint32)(guint8)(b) << 16) | ((guint32)(guint8)(c) << 8) | (guint32)(guint8)(d))
#define PLATFORM_CODEC_AVC1 PLATFORM_FOURCC('a', 'v', 'c', '1')
#define PLATFORM_CODEC_H263 PLATFORM_FOURCC('h', '2', '6', '3')
#define PLATFORM_CODEC_MP1V PLATFORM_FOURCC('m', 'p', '1', 'v')
#define PLATFORM_CODEC_MP2V PLATFORM_FOURCC('m', 'p', '2', 'v')
#define PLATFORM_CODEC_MP4V PLATFORM_FOURCC('m', 'p', '4', 'v')
#define PLATFORM_CODEC_APCH PLATFORM_FOURCC('a', 'p', 'c', 'h')
#define PLATFORM_CODEC_ICOD PLATFORM_FOURCC('i', 'c', 'o', 'd')
/* Pixel formats: packed 4:2:2 (UYVY) for decoded pictures, planar 4:2:0 (I420) for input. */
#define PLATFORM_PIXEL_2VUY PLATFORM_FOURCC('2', 'v', 'u', 'y')
#define PLATFORM_PIXEL_Y420 PLATFORM_FOURCC('y', '4', '2', '0')

/* --- Format description */

typedef struct _PlatformFormat PlatformFormat;

/* NULL when the codec type is 0 or a size is not positive. */
PlatformFormat* platform_format_new(guint32 codec_type, gint width, gint height);
PlatformFormat* platform_format_ref(PlatformFormat* format);
void platform_format_unref(PlatformFormat* format);
/* Adds (or replaces) the sample-description atom `name` ("avcC", "esds"); keeps a reference. */
void platform_format_set_atom(PlatformFormat* format, const char* name, GBytes* body);
/* The atom's body (borrowed), or NULL. */
GBytes* platform_format_get_atom(const PlatformFormat* format, const char* name);
guint32 platform_format_get_codec_type(const PlatformFormat* format);
gint platform_format_get_width(const PlatformFormat* format);
gint platform_format_get_height(const PlatformFormat* format);

/* --- Compressed sample */

typedef enum
{
    PLATFORM_DEPENDS_UNKNOWN = -1, /* no such attachment */
    PLATFORM_DEPENDS_NO = 0,       /* a key frame */
    PLATFORM_DEPENDS_YES = 1
} PlatformDependsOnOthers;

typedef struct
{
    gint ref_count;
    GBytes* data;
    GstClockTime pts;
    GstClockTime dts;
    GstClockTime duration;
    PlatformDependsOnOthers depends_on_others;
    PlatformFormat* format; /* may be NULL */
} PlatformSample;

/* Takes a reference of `data` and of `format` (which may be NULL). */
PlatformSample* platform_sample_new(GBytes* data, PlatformFormat* format);
PlatformSample* platform_sample_ref(PlatformSample* sample);
void platform_sample_unref(PlatformSample* sample);

/* --- Decoded picture */

typedef enum
{
    PLATFORM_FIELD_DETAIL_NONE = 0, /* no attachment */
    PLATFORM_FIELD_DETAIL_SPATIAL_FIRST_LINE_EARLY,
    PLATFORM_FIELD_DETAIL_SPATIAL_FIRST_LINE_LATE
} PlatformFieldDetail;

/* Writes `height` rows of `width` UYVY pixels, `stride` bytes apart, out of a picture's source. */
typedef gboolean (*PlatformPictureReadFunc)(gpointer source, guint8* destination, gsize stride, gint width,
                                            gint height);

/* A decoded picture in packed 4:2:2 (UYVY). Its pixels are made where they are read, so that a
 * decoded frame becomes UYVY in the reader's memory in one pass. */
typedef struct
{
    gint ref_count;
    gint width; /* display size */
    gint height;
    gsize bytes_per_row; /* of its rows packed: width × 2, rounded up to 64 */
    gint field_count;    /* 1 progressive, 2 interlaced */
    PlatformFieldDetail field_detail;
    PlatformPictureReadFunc read;
    gpointer source;
    GDestroyNotify free_source;
} PlatformPicture;

/* A picture read out of `source`, which `free_source` releases with the last reference; NULL
 * when the size is not positive. */
PlatformPicture* platform_picture_new(gint width, gint height, PlatformPictureReadFunc read, gpointer source,
                                      GDestroyNotify free_source);
PlatformPicture* platform_picture_ref(PlatformPicture* picture);
void platform_picture_unref(PlatformPicture* picture);
/* Writes the picture's rows into `destination`, `stride` bytes apart (at least width × 2);
 * FALSE when its pixels cannot be made. */
gboolean platform_picture_read(const PlatformPicture* picture, guint8* destination, gsize stride);

/* --- Planar input image */

typedef void (*PlatformImageReleaseFunc)(gpointer release_refcon, gpointer data);

#define PLATFORM_MAX_PLANES 3

typedef struct
{
    gint ref_count;
    gint width;
    gint height;
    guint32 pixel_format;
    guint n_planes;
    guint8* planes[PLATFORM_MAX_PLANES];
    gsize plane_width[PLATFORM_MAX_PLANES];
    gsize plane_height[PLATFORM_MAX_PLANES];
    gsize plane_stride[PLATFORM_MAX_PLANES];
    PlatformImageReleaseFunc release;
    gpointer release_refcon;
    gpointer data;
} PlatformImage;

/* An image over planes the caller owns; `release` runs with `release_refcon` and `data` once the
 * last reference goes. Fails with PLATFORM_ERROR_PARAMETER for a format other than "y420", other
 * than three planes, a plane without base address or a stride narrower than its width. */
PlatformStatus platform_image_create_planar(gint width, gint height, guint32 pixel_format, gpointer data,
                                            guint n_planes, guint8* const* planes, const gsize* plane_width,
                                            const gsize* plane_height, const gsize* plane_stride,
                                            PlatformImageReleaseFunc release, gpointer release_refcon,
                                            PlatformImage** image);
PlatformImage* platform_image_ref(PlatformImage* image);
void platform_image_unref(PlatformImage* image);

/* --- Property values */

typedef enum
{
    PLATFORM_VALUE_INT,
    PLATFORM_VALUE_BOOLEAN,
    PLATFORM_VALUE_DOUBLE,
    PLATFORM_VALUE_RATIO /* a dictionary of horizontal and vertical spacing */
} PlatformValueType;

typedef struct
{
    PlatformValueType type;
    gint32 int_value;
    gboolean boolean_value;
    double double_value;
    gint32 horizontal;
    gint32 vertical;
} PlatformValue;

PlatformValue platform_value_int(gint32 value);
PlatformValue platform_value_boolean(gboolean value);
PlatformValue platform_value_double(double value);
PlatformValue platform_value_ratio(gint32 horizontal, gint32 vertical);

G_END_DECLS
