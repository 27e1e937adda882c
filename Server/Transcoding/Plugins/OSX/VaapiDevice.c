/* VA-API through libavutil's hardware device context; the profile questions go to libva. */
#include "VaapiDevice.h"

#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <va/va.h>

#include <stdio.h>
#include <unistd.h>

/* DRM render nodes are numbered from 128. */
#define FIRST_RENDER_NODE 128
#define RENDER_NODE_COUNT 64

/* Tries renderD128 to renderD191 in ascending order and returns the caller's reference to the
   first device that opens. */
static AVBufferRef* open_first_render_node(void)
{
    for (int i = 0; i < RENDER_NODE_COUNT; ++i) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/dri/renderD%d", FIRST_RENDER_NODE + i);
        /* Checking access first keeps libavutil from loading a driver for a node that is absent or
           closed to this user. */
        if (access(path, R_OK | W_OK) != 0)
            continue;
        AVBufferRef* device = NULL;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path, NULL, 0) == 0)
            return device;
    }
    return NULL;
}

static AVBufferRef* shared_device(void)
{
    static gsize once = 0;
    static AVBufferRef* device = NULL;
    /* The first caller opens the device while others wait. A failure is remembered too: `once` is
       set although `device` stays NULL, so the nodes are not probed again. */
    if (g_once_init_enter(&once)) {
        device = open_first_render_node();
        g_once_init_leave(&once, 1);
    }
    return device;
}

AVBufferRef* vaapi_device_get(void)
{
    AVBufferRef* device = shared_device();
    /* The static pointer keeps its own reference for good, so a caller may release the returned
       one freely. */
    return device ? av_buffer_ref(device) : NULL;
}

static gboolean supports(VAProfile profile, gboolean encode)
{
    AVBufferRef* device = shared_device();
    if (!device)
        return FALSE;
    VADisplay display = ((AVVAAPIDeviceContext*)((AVHWDeviceContext*)device->data)->hwctx)->display;

    /* libva fills an array supplied by the caller, which must have room for this many entries. */
    const int max_entrypoints = vaMaxNumEntrypoints(display);
    if (max_entrypoints <= 0)
        return FALSE;
    VAEntrypoint* entrypoints = g_new0(VAEntrypoint, max_entrypoints);
    int count = 0;
    gboolean found = FALSE;
    if (vaQueryConfigEntrypoints(display, profile, entrypoints, &count) == VA_STATUS_SUCCESS) {
        for (int i = 0; i < count && !found; ++i) {
            /* Encoding counts with either the normal or the low-power slice entry point; decoding
               needs the one that takes the whole bitstream (VLD). */
            if (encode)
                found = entrypoints[i] == VAEntrypointEncSlice || entrypoints[i] == VAEntrypointEncSliceLP;
            else
                found = entrypoints[i] == VAEntrypointVLD;
        }
    }
    g_free(entrypoints);
    return found;
}

gboolean vaapi_device_decodes_h264(int profile_idc)
{
    /* Profile 66 is asked about as Constrained Baseline. A value outside these three, such as 110,
       is answered FALSE without a query. */
    switch (profile_idc) {
    case 66:
        return supports(VAProfileH264ConstrainedBaseline, FALSE);
    case 77:
        return supports(VAProfileH264Main, FALSE);
    case 100:
        return supports(VAProfileH264High, FALSE);
    default:
        return FALSE;
    }
}

gboolean vaapi_device_encodes_h264(void)
{
    return supports(VAProfileH264High, TRUE) || supports(VAProfileH264Main, TRUE) ||
           supports(VAProfileH264ConstrainedBaseline, TRUE);
}
