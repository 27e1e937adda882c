// cachedfilesrc: the byte source through which pipelines read media files. All file access
// goes through the shared block cache, so pipelines reading one file at the same time share
// its descriptor and blocks. Runs on its pad's streaming thread; the location may be set only
// while the element is in NULL or READY.
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define CACHED_TYPE_FILE_SRC (cached_file_src_get_type())
#define CACHED_FILE_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), CACHED_TYPE_FILE_SRC, CachedFileSrc))
#define CACHED_IS_FILE_SRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), CACHED_TYPE_FILE_SRC))

typedef struct _CachedFileSrc CachedFileSrc;
typedef struct _CachedFileSrcClass CachedFileSrcClass;

struct _CachedFileSrc
{
    GstBaseSrc element;

    gchar* filename;        /* the location; NULL when unset */
    gint fd;                /* cache session id; 0 when stopped */
    guint64 read_position;  /* where the session stands */
    guint64 cached_size;    /* last size from the cache's fstat; 0 = none */
    gint64 cached_size_time; /* wall-clock microseconds when cached_size was taken */
    gboolean seekable;
    gboolean is_regular;
};

struct _CachedFileSrcClass
{
    GstBaseSrcClass parent_class;
};

GType cached_file_src_get_type(void);

/* Registers the static plugin and the element "cachedfilesrc"; later calls only repeat the
 * first result. */
gboolean cached_file_src_register(void);

G_END_DECLS
