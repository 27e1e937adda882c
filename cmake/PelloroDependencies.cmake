# Third-party libraries, found once for the whole tree. Each is an imported target that
# libraries name in their DEPS.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto Util XML JSON Zip)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gmodule-2.0 gthread-2.0 gio-2.0)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-audio-1.0 gstreamer-video-1.0
  gstreamer-pbutils-1.0 gstreamer-tag-1.0)
pkg_check_modules(GST_BAD IMPORTED_TARGET gstreamer-codecparsers-1.0 gstreamer-mpegts-1.0)
pkg_check_modules(GST_CHECK IMPORTED_TARGET gstreamer-check-1.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client avahi-core)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1 gio-unix-2.0)
# The platform video codecs: FFmpeg's codecs and scaler, VA-API for the hardware ones.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(LIBVA REQUIRED IMPORTED_TARGET libva)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The subtitle text-encoding detector.
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
# The subtitle burn-in renderer (FreeType, HarfBuzz and FriBidi beneath it).
pkg_check_modules(LIBASS REQUIRED IMPORTED_TARGET libass)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
# VLC's plug-in headers give the structure layouts of its codec modules (compile flags only:
# nothing of VLC is linked, the bridge opens it at run time). libvlc's libdir is the last
# place the bridge looks for an installation.
pkg_check_modules(VLC_PLUGIN REQUIRED vlc-plugin)
pkg_get_variable(LIBVLC_LIBDIR libvlc libdir)
# Router port mapping: UPnP IGD through miniupnpc, NAT-PMP through libnatpmp (which ships no
# pkg-config file).
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
if(NOT TARGET Natpmp::Natpmp)
  add_library(Natpmp::Natpmp UNKNOWN IMPORTED)
  set_target_properties(Natpmp::Natpmp PROPERTIES
    IMPORTED_LOCATION ${NATPMP_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${NATPMP_INCLUDE_DIR})
endif()
