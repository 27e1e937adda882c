// cachedfilesrc: "Read from arbitrary point in a file", like filesrc, but every open, seek,
// stat and read goes through the shared file block cache (cached_open and friends).

#include "CachedFileSrc.h"

#include "FileReadCache.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC(cached_file_src_debug);
#define GST_CAT_DEFAULT cached_file_src_debug

enum
{
    PROP_0,
    PROP_LOCATION
};

// Set as the base class's block size in init; a pipeline can change it through the inherited
// blocksize property.
#define DEFAULT_BLOCKSIZE 4096

/* a size from fstat is trusted for less than ten seconds, so a growing file is seen late */
#define SIZE_CACHE_LIFETIME_US G_GINT64_CONSTANT(9999999)

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// G_DEFINE_TYPE declares its parent class pointer under the prefixed name; this define turns that
// into parent_class, which finalize uses, and so has to stand before the macro.
#define cached_file_src_parent_class parent_class
G_DEFINE_TYPE(CachedFileSrc, cached_file_src, GST_TYPE_BASE_SRC);

static void cached_file_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void cached_file_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void cached_file_src_finalize(GObject* object);
static gboolean cached_file_src_start(GstBaseSrc* basesrc);
static gboolean cached_file_src_stop(GstBaseSrc* basesrc);
static gboolean cached_file_src_is_seekable(GstBaseSrc* basesrc);
static gboolean cached_file_src_get_size(GstBaseSrc* basesrc, guint64* size);
static GstFlowReturn cached_file_src_fill(GstBaseSrc* basesrc, guint64 offset, guint length, GstBuffer* buf);

// The base class drives the element through the hooks set here: start opens the cache session,
// fill reads from it into a buffer the base class has allocated, and stop ends it. As create is
// left alone, the base class also does the splitting into block-sized requests.
static void cached_file_src_class_init(CachedFileSrcClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* basesrc_class = GST_BASE_SRC_CLASS(klass);

    gobject_class->set_property = cached_file_src_set_property;
    gobject_class->get_property = cached_file_src_get_property;
    gobject_class->finalize = cached_file_src_finalize;

    // GST_PARAM_MUTABLE_READY only tells applications when the property may be set; the state
    // check in cached_file_src_set_location is what enforces it.
    g_object_class_install_property(gobject_class, PROP_LOCATION,
        g_param_spec_string("location", "File Location", "Location of the file to read", NULL,
            (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    gst_element_class_set_static_metadata(element_class, "File Source", "Source/File",
        "Read from arbitrary point in a file", "Pelloro developers");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    basesrc_class->start = GST_DEBUG_FUNCPTR(cached_file_src_start);
    basesrc_class->stop = GST_DEBUG_FUNCPTR(cached_file_src_stop);
    basesrc_class->is_seekable = GST_DEBUG_FUNCPTR(cached_file_src_is_seekable);
    basesrc_class->get_size = GST_DEBUG_FUNCPTR(cached_file_src_get_size);
    basesrc_class->fill = GST_DEBUG_FUNCPTR(cached_file_src_fill);
}

static void cached_file_src_init(CachedFileSrc* src)
{
    src->filename = NULL;
    // Session ids start at 1, so 0 can stand for "no session".
    src->fd = 0;
    src->read_position = 0;
    src->cached_size = 0;
    src->cached_size_time = 0;
    src->seekable = FALSE;
    src->is_regular = FALSE;
    gst_base_src_set_blocksize(GST_BASE_SRC(src), DEFAULT_BLOCKSIZE);
}

static void cached_file_src_finalize(GObject* object)
{
    CachedFileSrc* src = CACHED_FILE_SRC(object);
    g_free(src->filename);
    src->filename = NULL;
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Replaces the path under the object lock, which covers both the state check and the swap, so that
// get_property cannot copy a string that is being freed. NULL unsets the location, and start then
// refuses to run.
static void cached_file_src_set_location(CachedFileSrc* src, const gchar* location)
{
    GST_OBJECT_LOCK(src);
    GstState state = GST_STATE(src);
    if (state != GST_STATE_READY && state != GST_STATE_NULL) {
        GST_OBJECT_UNLOCK(src);
        g_warning("Changing the `location' property on filesrc when a file is open is not supported.");
        return;
    }

    g_free(src->filename);
    if (location == NULL) {
        src->filename = NULL;
    } else {
        src->filename = g_strdup(location);
        // The URI is made for the log alone. The conversion can fail and give NULL, hence
        // GST_STR_NULL.
        gchar* uri = gst_filename_to_uri(location, NULL);
        GST_INFO_OBJECT(src, "filename : %s", src->filename);
        GST_INFO_OBJECT(src, "uri      : %s", GST_STR_NULL(uri));
        g_free(uri);
    }
    GST_OBJECT_UNLOCK(src);

    // Sent after the unlock: a notify handler may read the property back, and get_property takes
    // the same lock, which is not recursive.
    g_object_notify(G_OBJECT(src), "location");
}

static void cached_file_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    CachedFileSrc* src = CACHED_FILE_SRC(object);

    switch (prop_id) {
    case PROP_LOCATION:
        cached_file_src_set_location(src, g_value_get_string(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void cached_file_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    CachedFileSrc* src = CACHED_FILE_SRC(object);

    switch (prop_id) {
    case PROP_LOCATION:
        GST_OBJECT_LOCK(src);
        // g_value_set_string copies the string, so the value stays valid after the lock is let go
        // and the location is changed.
        g_value_set_string(value, src->filename);
        GST_OBJECT_UNLOCK(src);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

/* Posts the error for a node that is no regular file; TRUE when it is refused. */
static gboolean cached_file_src_refuse_node(CachedFileSrc* src, mode_t mode)
{
    if (S_ISREG(mode))
        return FALSE;
    if (S_ISDIR(mode))
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("\"%s\" is a directory.", src->filename), (NULL));
    else if (S_ISSOCK(mode))
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("File \"%s\" is a socket.", src->filename), (NULL));
    else
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("\"%s\" is not a regular file.", src->filename), (NULL));
    return TRUE;
}

// Opens the cache session and leaves it at offset 0 with no size remembered. The file type is
// checked twice, by path before the open and by descriptor after it. On failure it posts an
// element error, leaves fd at 0 and returns FALSE.
static gboolean cached_file_src_start(GstBaseSrc* basesrc)
{
    CachedFileSrc* src = CACHED_FILE_SRC(basesrc);
    struct stat stat_results;

    if (src->filename == NULL || src->filename[0] == '\0') {
        GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("No file name specified for reading."), (NULL));
        return FALSE;
    }

    /* Opening a named pipe or a device could wait for ever, inside the cache's lock; such nodes
     * are refused before. A path that cannot be looked at is left to open for its error. */
    if (stat(src->filename, &stat_results) == 0 && cached_file_src_refuse_node(src, stat_results.st_mode))
        return FALSE;

    GST_INFO_OBJECT(src, "opening file %s", src->filename);
    /* Non-blocking in case the path was swapped for a named pipe since; reads of a regular file
     * are not affected. */
    src->fd = cached_open(src->filename, O_RDONLY | O_NONBLOCK, 0);
    if (src->fd < 0) {
        // Kept at once, because posting an element error makes further calls that may change
        // errno.
        int failure = errno;
        src->fd = 0;
        if (failure == ENOENT) {
            GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, (NULL), ("No such file \"%s\"", src->filename));
        } else {
            GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("Could not open file \"%s\" for reading.", src->filename),
                ("system error: %s", g_strerror(failure)));
        }
        return FALSE;
    }

    // The session exists from here on, so a failure has to go through the failed label, which
    // closes it; a plain return would leave it in the manager's map.
    if (cached_fstat(src->fd, &stat_results) < 0) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("Could not get info on \"%s\".", src->filename), (NULL));
        goto failed;
    }
    // The path may have come to name another node between the stat and the open, so the opened
    // descriptor itself is checked as well.
    if (cached_file_src_refuse_node(src, stat_results.st_mode))
        goto failed;

    src->read_position = 0;
    src->is_regular = S_ISREG(stat_results.st_mode);
    /* a size learnt for another file or an earlier run is no longer true */
    src->cached_size = 0;
    src->cached_size_time = 0;

    // Only tries out whether the end can be reached; the size itself comes from get_size.
    if (cached_seek(src->fd, 0, SEEK_END) < 0) {
        GST_LOG_OBJECT(src, "disabling seeking, lseek failed: %s", g_strerror(errno));
        src->seekable = FALSE;
    } else {
        src->seekable = TRUE;
    }
    // The trial seek moved the session, while read_position says 0 and fill seeks only when the
    // two offsets differ. Without this step the first read would start at the end of the file.
    cached_seek(src->fd, 0, SEEK_SET);

    src->seekable = src->seekable && src->is_regular;
    // A dynamic size makes the base class ask get_size again as it reads, so a file that grows
    // during playback is not cut off at the length it had at the start.
    gst_base_src_set_dynamic_size(basesrc, src->seekable);
    return TRUE;

failed:
    cached_close(src->fd);
    src->fd = 0;
    return FALSE;
}

static gboolean cached_file_src_stop(GstBaseSrc* basesrc)
{
    CachedFileSrc* src = CACHED_FILE_SRC(basesrc);
    // An id that is no longer known, or 0, is ignored by the cache.
    cached_close(src->fd);
    src->fd = 0;
    src->is_regular = FALSE;
    return TRUE;
}

static gboolean cached_file_src_is_seekable(GstBaseSrc* basesrc)
{
    return CACHED_FILE_SRC(basesrc)->seekable;
}

static gboolean cached_file_src_get_size(GstBaseSrc* basesrc, guint64* size)
{
    CachedFileSrc* src = CACHED_FILE_SRC(basesrc);
    if (!src->seekable)
        return FALSE;

    gint64 now = g_get_real_time();
    // The base class may ask before every read, so a recent size is given again without an fstat.
    // Since 0 means "none", an empty file is looked at anew on each call.
    if (src->cached_size != 0 && now - src->cached_size_time <= SIZE_CACHE_LIFETIME_US) {
        *size = src->cached_size;
        return TRUE;
    }

    struct stat stat_results;
    if (cached_fstat(src->fd, &stat_results) < 0)
        return FALSE;
    *size = stat_results.st_size;
    src->cached_size = stat_results.st_size;
    src->cached_size_time = now;
    return TRUE;
}

// Fills buf with up to length bytes from offset. A single cached_read may give fewer bytes than
// asked for, so it loops until the buffer is full or the data ends, and read_position follows each
// read to stay equal to the session's own position.
static GstFlowReturn cached_file_src_fill(GstBaseSrc* basesrc, guint64 offset, guint length, GstBuffer* buf)
{
    CachedFileSrc* src = CACHED_FILE_SRC(basesrc);
    GstMapInfo info;
    guint bytes_read = 0;

    // Sequential reads already stand at the right place and skip the seek; only a jump, such as
    // after a seek event, moves the session.
    if (offset != src->read_position) {
        gint64 result = cached_seek(src->fd, (gint64)offset, SEEK_SET);
        if (result < 0 || (guint64)result != offset) {
            GST_ELEMENT_ERROR(src, RESOURCE, READ, (NULL), ("system error: %s", g_strerror(errno)));
            return GST_FLOW_ERROR;
        }
        src->read_position = offset;
    }

    if (!gst_buffer_map(buf, &info, GST_MAP_WRITE)) {
        GST_ELEMENT_ERROR(src, RESOURCE, READ, (NULL), ("cannot map the output buffer"));
        return GST_FLOW_ERROR;
    }

    while (bytes_read < length) {
        GST_LOG_OBJECT(src, "Reading %d bytes at offset 0x%" G_GINT64_MODIFIER "x", length - bytes_read, offset + bytes_read);
        errno = 0;
        ssize_t ret = cached_read(src->fd, info.data + bytes_read, length - bytes_read);
        if (ret < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            int failure = errno;
            gst_buffer_unmap(buf, &info);
            gst_buffer_resize(buf, 0, 0);
            GST_ELEMENT_ERROR(src, RESOURCE, READ, (NULL), ("system error: %s", g_strerror(failure)));
            return GST_FLOW_ERROR;
        }
        // The end with some bytes in hand gives a short buffer and GST_FLOW_OK; the next call
        // starts at the end, reads nothing and reports EOS.
        if (ret == 0) {
            if (bytes_read > 0)
                break;
            GST_DEBUG_OBJECT(src, "EOS");
            gst_buffer_unmap(buf, &info);
            gst_buffer_resize(buf, 0, 0);
            return GST_FLOW_EOS;
        }
        src->read_position += ret;
        bytes_read += ret;
    }

    gst_buffer_unmap(buf, &info);
    // Cuts the buffer to the bytes read; otherwise its unfilled rest would go downstream as file
    // data.
    if (bytes_read != length)
        gst_buffer_resize(buf, 0, bytes_read);

    GST_BUFFER_OFFSET(buf) = offset;
    GST_BUFFER_OFFSET_END(buf) = offset + bytes_read;
    return GST_FLOW_OK;
}

static gboolean cached_file_src_plugin_init(GstPlugin* plugin)
{
    if (cached_file_src_debug == NULL)
        GST_DEBUG_CATEGORY_INIT(cached_file_src_debug, "cachedfilesrc", 0, "cached filesrc element");
    // With GST_RANK_NONE autoplugging does not pick the element; pipelines have to create it by
    // name.
    return gst_element_register(plugin, "cachedfilesrc", GST_RANK_NONE, CACHED_TYPE_FILE_SRC);
}

// g_once_init_enter lets one thread register while others wait. The result is stored before
// g_once_init_leave, so the waiting threads read a finished value, and a failed registration is
// not tried again.
gboolean cached_file_src_register(void)
{
    static gsize registered = 0;
    static gboolean result = FALSE;
    if (g_once_init_enter(&registered)) {
        result = gst_plugin_register_static(1, 5, "cachedfilesrc", "Cached FileSRC", cached_file_src_plugin_init,
            "1", "Proprietary", "Vantrell", "Morvale", "https://pelloro.app/");
        g_once_init_leave(&registered, 1);
    }
    return result;
}
