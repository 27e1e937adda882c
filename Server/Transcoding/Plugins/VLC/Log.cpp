#include "Log.h"

namespace Vantrell {
namespace VLC {

GstDebugCategory* debugCategory()
{
    // _gst_debug_category_new hands back the existing category of that name.
    static GstDebugCategory* const category = _gst_debug_category_new("vlc", 0, "VLC based components");
    return category;
}

} // namespace VLC
} // namespace Vantrell
