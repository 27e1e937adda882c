// The libvlccore entry points one decoder, filter or encoder drives, for one structure set.
// Each set holds one use of the VLC libraries for its life; construction throws when a
// required entry point is missing (or VLC can't be loaded). Used on the owner's thread.
#pragma once

#include "SharedLibraryManager.h"

#include <Poco/Exception.h>

#include <cstddef>

namespace Vantrell {
namespace VLC {

template <class Structures>
class Methods
{
public:
    typedef typename Structures::vlc_object_t vlc_object_t;
    typedef typename Structures::module_t module_t;
    typedef typename Structures::es_format_t es_format_t;
    typedef typename Structures::video_format_t video_format_t;
    typedef typename Structures::block_t block_t;
    typedef typename Structures::picture_t picture_t;
    typedef typename Structures::picture_pool_t picture_pool_t;
    typedef typename Structures::vlc_fourcc_t vlc_fourcc_t;

    Methods()
    {
        SharedLibraryManager& manager = SharedLibraryManager::instance();
        // Without VLC the first look-up throws Poco::IllegalStateException.
        const bool retained = manager.retain();
        try
        {
            manager.getVLCCoreMethod(vlc_object_create, "vlc_object_create", true);
            manager.getVLCCoreMethod(vlc_object_release, "vlc_object_release", true);
            manager.getVLCCoreMethod(es_format_Init, "es_format_Init", true);
            manager.getVLCCoreMethod(es_format_Clean, "es_format_Clean", true);
            manager.getVLCCoreMethod(module_need, "module_need", true);
            manager.getVLCCoreMethod(module_unneed, "module_unneed", true);
            manager.getVLCCoreMethod(module_get_name, "module_get_name", true);
            manager.getVLCCoreMethod(vlc_module_load, "vlc_module_load", true);
            manager.getVLCCoreMethod(vlc_module_unload, "vlc_module_unload", true);
            manager.getVLCCoreMethod(block_Alloc, "block_Alloc", true);
            manager.getVLCCoreMethod(picture_NewFromFormat, "picture_NewFromFormat", true);
            manager.getVLCCoreMethod(picture_Hold, "picture_Hold", false);
            manager.getVLCCoreMethod(picture_Release, "picture_Release", false);
            manager.getVLCCoreMethod(picture_pool_NewFromFormat, "picture_pool_NewFromFormat", false);
            manager.getVLCCoreMethod(picture_pool_Get, "picture_pool_Get", false);
            manager.getVLCCoreMethod(picture_pool_Release, "picture_pool_Release", false);
            manager.getVLCCoreMethod(vlc_meta_Delete, "vlc_meta_Delete", false);
        }
        catch (...)
        {
            // The destructor won't run: give the use back here.
            if (retained)
                manager.release();
            throw;
        }
        if (!picture_Hold)
            picture_Hold = &holdNothing;
        if (!picture_Release)
            picture_Release = &releaseNothing;
    }

    ~Methods()
    {
        try
        {
            SharedLibraryManager::instance().release();
        }
        catch (const Poco::Exception&)
        {
            // Unbalanced use is the library manager's to report; a destructor never throws.
        }
    }

    void* (*vlc_object_create)(vlc_object_t* parent, size_t size) = nullptr;
    void (*vlc_object_release)(vlc_object_t* object) = nullptr;
    void (*es_format_Init)(es_format_t* format, int category, vlc_fourcc_t codec) = nullptr;
    void (*es_format_Clean)(es_format_t* format) = nullptr;
    module_t* (*module_need)(vlc_object_t* object, const char* capability, const char* name, bool strict) = nullptr;
    void (*module_unneed)(vlc_object_t* object, module_t* module) = nullptr;
    const char* (*module_get_name)(const module_t* module, bool longName) = nullptr;
    module_t* (*vlc_module_load)(vlc_object_t* object, const char* capability, const char* name, bool strict,
                                 typename Structures::vlc_activate_t probe, ...) = nullptr;
    void (*vlc_module_unload)(vlc_object_t* object, module_t* module, typename Structures::vlc_deactivate_t deinit,
                              ...) = nullptr;
    block_t* (*block_Alloc)(size_t size) = nullptr;
    picture_t* (*picture_NewFromFormat)(const video_format_t* format) = nullptr;
    picture_t* (*picture_Hold)(picture_t* picture) = nullptr;
    void (*picture_Release)(picture_t* picture) = nullptr;
    // Optional: without them every picture is allocated anew.
    picture_pool_t* (*picture_pool_NewFromFormat)(const video_format_t* format, unsigned count) = nullptr;
    picture_t* (*picture_pool_Get)(picture_pool_t* pool) = nullptr;
    void (*picture_pool_Release)(picture_pool_t* pool) = nullptr;
    // Optional: frees the stream descriptions decoder modules hand their owner.
    void (*vlc_meta_Delete)(typename Structures::vlc_meta_t* meta) = nullptr;

private:
    Methods(const Methods&) = delete;
    Methods& operator=(const Methods&) = delete;

    // Stand-ins for a libvlccore that lacks the picture reference functions.
    static picture_t* holdNothing(picture_t*) { return nullptr; }
    static void releaseNothing(picture_t*) {}
};

} // namespace VLC
} // namespace Vantrell
