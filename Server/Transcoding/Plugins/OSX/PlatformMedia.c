/* The reference-counted records of the platform video sessions. */
#include "PlatformMedia.h"

/* Must stay a power of two, because platform_picture_new rounds with a bit mask. */
#define PICTURE_ROW_ALIGNMENT 64

struct _PlatformFormat
{
    gint ref_count;
    guint32 codec_type;
    gint width;
    gint height;
    GHashTable* atoms; /* name → GBytes* */
};

PlatformFormat* platform_format_new(guint32 codec_type, gint width, gint height)
{
    if (codec_type == 0 || width <= 0 || height <= 0)
        return NULL;
    PlatformFormat* format = g_new0(PlatformFormat, 1);
    format->ref_count = 1;
    format->codec_type = codec_type;
    format->width = width;
    format->height = height;
    /* The table owns copies of the names and one reference per body, and releases both on
       replacement or destruction. */
    format->atoms = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_bytes_unref);
    return format;
}

PlatformFormat* platform_format_ref(PlatformFormat* format)
{
    /* The caller must already hold a reference; a count that has reached zero cannot be revived. */
    g_atomic_int_inc(&format->ref_count);
    return format;
}

void platform_format_unref(PlatformFormat* format)
{
    /* Only the thread whose decrement reaches zero goes on to free; NULL is accepted and ignored. */
    if (!format || !g_atomic_int_dec_and_test(&format->ref_count))
        return;
    g_hash_table_unref(format->atoms);
    g_free(format);
}

void platform_format_set_atom(PlatformFormat* format, const char* name, GBytes* body)
{
    /* Replacing an atom drops the table's reference to the old body, so a pointer borrowed through
       platform_format_get_atom may then dangle unless its holder took a reference. */
    g_hash_table_replace(format->atoms, g_strdup(name), g_bytes_ref(body));
}

GBytes* platform_format_get_atom(const PlatformFormat* format, const char* name)
{
    return g_hash_table_lookup(format->atoms, name);
}

guint32 platform_format_get_codec_type(const PlatformFormat* format)
{
    return format->codec_type;
}

gint platform_format_get_width(const PlatformFormat* format)
{
    return format->width;
}

gint platform_format_get_height(const PlatformFormat* format)
{
    return format->height;
}

/* Starts with no times and an unknown key flag; these are public fields for the creator to fill in
   before the sample is shared. */
PlatformSample* platform_sample_new(GBytes* data, PlatformFormat* format)
{
    PlatformSample* sample = g_new0(PlatformSample, 1);
    sample->ref_count = 1;
    sample->data = g_bytes_ref(data);
    sample->pts = GST_CLOCK_TIME_NONE;
    sample->dts = GST_CLOCK_TIME_NONE;
    sample->duration = GST_CLOCK_TIME_NONE;
    sample->depends_on_others = PLATFORM_DEPENDS_UNKNOWN;
    sample->format = format ? platform_format_ref(format) : NULL;
    return sample;
}

PlatformSample* platform_sample_ref(PlatformSample* sample)
{
    g_atomic_int_inc(&sample->ref_count);
    return sample;
}

void platform_sample_unref(PlatformSample* sample)
{
    if (!sample || !g_atomic_int_dec_and_test(&sample->ref_count))
        return;
    g_bytes_unref(sample->data);
    /* A sample made without a format passes NULL here, which platform_format_unref ignores. */
    platform_format_unref(sample->format);
    g_free(sample);
}

PlatformPicture* platform_picture_new(gint width, gint height, PlatformPictureReadFunc read, gpointer source,
                                      GDestroyNotify free_source)
{
    /* On this NULL return free_source has not run, so the source still belongs to the caller. */
    if (width <= 0 || height <= 0 || !read)
        return NULL;
    PlatformPicture* picture = g_new0(PlatformPicture, 1);
    picture->ref_count = 1;
    picture->width = width;
    picture->height = height;
    /* Two bytes per UYVY pixel, rounded up to the next multiple of 64: width 854 gives 1708, then
       1728, while 1920 gives 3840 and stays. */
    picture->bytes_per_row = ((gsize)width * 2 + PICTURE_ROW_ALIGNMENT - 1) & ~(gsize)(PICTURE_ROW_ALIGNMENT - 1);
    picture->field_count = 1;
    picture->field_detail = PLATFORM_FIELD_DETAIL_NONE;
    picture->read = read;
    picture->source = source;
    picture->free_source = free_source;
    return picture;
}

PlatformPicture* platform_picture_ref(PlatformPicture* picture)
{
    g_atomic_int_inc(&picture->ref_count);
    return picture;
}

void platform_picture_unref(PlatformPicture* picture)
{
    if (!picture || !g_atomic_int_dec_and_test(&picture->ref_count))
        return;
    /* The source is released on whichever thread drops the last reference. */
    if (picture->free_source)
        picture->free_source(picture->source);
    g_free(picture);
}

gboolean platform_picture_read(const PlatformPicture* picture, guint8* destination, gsize stride)
{
    /* The stride is compared with the bare row size, not with bytes_per_row: for width 854 a
       stride of 1708 is accepted though the padded row is 1728. */
    if (!picture || !destination || stride < (gsize)picture->width * 2)
        return FALSE;
    return picture->read(picture->source, destination, stride, picture->width, picture->height);
}

/* Wraps the planes without copying pixels, so they must stay valid until release runs. On an error
   release is not called, the caller keeps the memory and *image is NULL. */
PlatformStatus platform_image_create_planar(gint width, gint height, guint32 pixel_format, gpointer data,
                                            guint n_planes, guint8* const* planes, const gsize* plane_width,
                                            const gsize* plane_height, const gsize* plane_stride,
                                            PlatformImageReleaseFunc release, gpointer release_refcon,
                                            PlatformImage** image)
{
    *image = NULL;
    /* Exactly three planes also keeps the loops below within the fixed arrays of
       PLATFORM_MAX_PLANES entries. */
    if (width <= 0 || height <= 0 || pixel_format != PLATFORM_PIXEL_Y420 || n_planes != 3)
        return PLATFORM_ERROR_PARAMETER;
    for (guint i = 0; i < n_planes; ++i) {
        if (!planes[i] || plane_stride[i] < plane_width[i])
            return PLATFORM_ERROR_PARAMETER;
    }

    PlatformImage* made = g_new0(PlatformImage, 1);
    made->ref_count = 1;
    made->width = width;
    made->height = height;
    made->pixel_format = pixel_format;
    made->n_planes = n_planes;
    for (guint i = 0; i < n_planes; ++i) {
        made->planes[i] = planes[i];
        made->plane_width[i] = plane_width[i];
        made->plane_height[i] = plane_height[i];
        made->plane_stride[i] = plane_stride[i];
    }
    made->release = release;
    made->release_refcon = release_refcon;
    made->data = data;
    *image = made;
    return PLATFORM_OK;
}

PlatformImage* platform_image_ref(PlatformImage* image)
{
    g_atomic_int_inc(&image->ref_count);
    return image;
}

void platform_image_unref(PlatformImage* image)
{
    if (!image || !g_atomic_int_dec_and_test(&image->ref_count))
        return;
    /* Runs before the record is freed, since release and its arguments are stored in it. */
    if (image->release)
        image->release(image->release_refcon, image->data);
    g_free(image);
}

PlatformValue platform_value_int(gint32 value)
{
    /* The positional initialisers follow the field order of PlatformValue: type, int, boolean,
       double, horizontal, vertical. Reordering the struct would break all four constructors. */
    PlatformValue result = {PLATFORM_VALUE_INT, value, FALSE, 0.0, 0, 0};
    return result;
}

PlatformValue platform_value_boolean(gboolean value)
{
    PlatformValue result = {PLATFORM_VALUE_BOOLEAN, 0, value, 0.0, 0, 0};
    return result;
}

PlatformValue platform_value_double(double value)
{
    PlatformValue result = {PLATFORM_VALUE_DOUBLE, 0, FALSE, value, 0, 0};
    return result;
}

PlatformValue platform_value_ratio(gint32 horizontal, gint32 vertical)
{
    PlatformValue result = {PLATFORM_VALUE_RATIO, 0, FALSE, 0.0, horizontal, vertical};
    return result;
}
