/*
 * GStreamer helpers for the transcoding code: they classify elements, trace a pad upstream to its
 * decoder or demuxer, read and describe caps, spread a logging tag over a pipeline and correct
 * buffer times. Stream names are cached per pad in a process-wide map under a spin lock, and a
 * weak reference removes the entry when the pad dies. Tags follow a pipeline through the added and
 * removed signals of each bin in it. Pads, elements and caps handed out carry a reference the
 * caller must drop, except for the decoder from getDecoder, which is borrowed.
 */
#include "Server/Transcoding/GstUtils.h"

#include "Server/Core/GstLoggingTag.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Subtitles/SubtitleTypes.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gst/pbutils/pbutils.h>

#include <cstring>
#include <mutex>

GST_DEBUG_CATEGORY_STATIC(gst_utils_debug);
#define GST_CAT_DEFAULT gst_utils_debug

namespace Vantrell {
namespace Halvern {
namespace Transcoding {
namespace GstUtils {

namespace {

void ensureDebugCategory()
{
    // The category pointer is null until this has run, so the functions here that log call it
    // first.
    static std::once_flag once;
    std::call_once(once, [] { GST_DEBUG_CATEGORY_INIT(gst_utils_debug, "gstutils", 0, "Pelloro GStreamer utilities"); });
}

Foundation::String lowerKlass(GstElementFactory* factory)
{
    if (!factory)
        return Foundation::String();
    const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    // Lowered so that the search ignores case; the word searched for must itself be lower case.
    // "Codec/Decoder/Video" becomes "codec/decoder/video", which contains "decoder". A missing
    // factory gives empty text, which contains no such word.
    return klass ? Foundation::String(klass).toLowerCaseASCII() : Foundation::String();
}

bool klassContains(GstElementFactory* factory, const char* word)
{
    return lowerKlass(factory).find(word) != Foundation::String::npos;
}

// --- Walking upstream from a pad

bool isTypeFinder(GstElement* element)
{
    // The factory is borrowed from the element, so there is nothing to release.
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::strcmp(GST_OBJECT_NAME(factory), "typefind") == 0;
}

enum class WalkGoal
{
    Decoder,
    Demuxer
};

struct WalkResult
{
    GstElement* decoder = nullptr; // borrowed
    // Empty when the walk ended without meeting a demuxer or type finder.
    Foundation::String streamName;
};

// Climbs upstream element by element from pad (see getDecoder and getStreamName) until the
// goal is met or the chain ends. Releases every reference it takes.
WalkResult walkUpstream(GstPad* start, WalkGoal goal)
{
    WalkResult result;
    // Takes a reference of its own; from here on the loop owns whatever pad points to.
    GstPad* pad = start ? getRealPad(start) : nullptr;
    bool atStart = true;
    while (pad)
    {
        // Null for the proxy pad inside a ghost pad, whose parent is the ghost pad and not an
        // element. The walk then goes on without a test.
        GstElement* parent = gst_pad_get_parent_element(pad);
        if (parent)
        {
            bool done = false;
            if (goal == WalkGoal::Decoder && isDecoder(parent))
            {
                // The element lives on in its bin; the caller gets it borrowed.
                result.decoder = parent;
                done = true;
            }
            else if (goal == WalkGoal::Demuxer && (isDemuxer(parent) || (!atStart && isTypeFinder(parent))))
            {
                // A file of one elementary stream has no demuxer: its stream leaves the type
                // finder, and is named after that pad. The type finder's own pad carries the
                // container, which is no stream.
                gchar* name = gst_pad_get_name(pad);
                result.streamName = name ? name : "";
                g_free(name);
                done = true;
            }
            // Dropped on each path, including the one that found the decoder. That is why the
            // result is borrowed.
            gst_object_unref(parent);
            if (done)
                break;
        }

        atStart = false;
        // One step goes from a source pad through the element to its sink pad, then across the
        // link to the next source pad upstream. The walk therefore has to start at a source pad.
        // Where an element has several sink pads, the first one reported is followed.
        GstPad* link = getLinkedPad(pad);
        gst_object_unref(pad);
        pad = nullptr;
        if (!link)
            break;
        if (GST_IS_GHOST_PAD(link))
        {
            // Reached from inside a bin: the proxy pad behind the bin's ghost pad is linked
            // internally to the ghost pad itself. The walk ends there and does not leave the bin.
            gst_object_unref(link);
            break;
        }
        GstPad* peer = gst_pad_get_peer(link);
        gst_object_unref(link);
        if (!peer)
            break;
        if (GST_IS_GHOST_PAD(peer))
        {
            // The upstream neighbour is a bin, so the walk goes on inside it at the pad the ghost
            // pad stands for. Without a target this is null and the loop ends.
            pad = gst_ghost_pad_get_target(GST_GHOST_PAD(peer));
            gst_object_unref(peer);
        }
        else
        {
            pad = peer;
        }
    }
    // Still set when the loop stopped at its goal; the other exits have released it already.
    if (pad)
        gst_object_unref(pad);
    return result;
}

// --- Stream-name cache

Foundation::SpinLock& streamNameMapLock()
{
    // Never destroyed: pads may be finalised (and erase their entry) during process exit.
    static Foundation::SpinLock* lock = new Foundation::SpinLock;
    return *lock;
}

Foundation::Map<GstPad*, Foundation::String>& streamNameMap()
{
    // Keyed by address without holding a reference, so the cache does not keep pads alive.
    static Foundation::Map<GstPad*, Foundation::String>* map = new Foundation::Map<GstPad*, Foundation::String>;
    return *map;
}

void padFinalized(gpointer, GObject* pad)
{
    Foundation::SpinLock::ScopedLock lock(streamNameMapLock());
    // The pad is already going away, so its address serves as a key and nothing more. Without
    // this, a new pad at the same address would inherit the old name.
    streamNameMap().get().erase(reinterpret_cast<GstPad*>(pad));
}

// --- Logging tag propagation
//
// The record itself lives with the log bridge, which reads it; here it is spread over a
// pipeline: every element added at any depth shares the pipeline's record, and a removed one
// drops it.

void elementAdded(GstBin* bin, GstElement* element, gpointer);
// Declared ahead because the handlers and the functions that connect them call each other.
void elementRemoved(GstBin* bin, GstElement* element, gpointer);

// A bin emits these signals for its direct children, so each nested bin needs a connection of its
// own.
void connectSignals(GstElement* bin)
{
    g_signal_connect(bin, "element-added", G_CALLBACK(elementAdded), nullptr);
    g_signal_connect(bin, "element-removed", G_CALLBACK(elementRemoved), nullptr);
}

void disconnectSignals(GstElement* bin)
{
    // Matches on function and user data together; the null has to agree with the one given in
    // connectSignals.
    g_signal_handlers_disconnect_by_func(bin, reinterpret_cast<gpointer>(elementAdded), nullptr);
    g_signal_handlers_disconnect_by_func(bin, reinterpret_cast<gpointer>(elementRemoved), nullptr);
}

// Calls visit for each direct child the iterator delivers. The child is borrowed from the
// iterator's value, so visit must take a reference to keep it.
template <class Visit>
void forEachChild(GstBin* bin, Visit visit)
{
    GstIterator* it = gst_bin_iterate_elements(bin);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        visit(GST_ELEMENT(g_value_get_object(&item)));
        // Drops the reference to this child before the next one is stored.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void processChildrenAdd(GstBin* bin)
{
    // Uses the signal handler itself as the visitor. It comes back here for a child that is a bin,
    // so the tag reaches elements at any depth that were in place before the signals were
    // connected.
    forEachChild(bin, [&](GstElement* child) { elementAdded(bin, child, nullptr); });
}

void processChildrenRemove(GstBin* bin)
{
    forEachChild(bin, [&](GstElement* child) { elementRemoved(bin, child, nullptr); });
}

void elementAdded(GstBin* bin, GstElement* element, gpointer)
{
    Logging::shareGstObjectLoggingTag(bin, element);
    if (GST_IS_BIN(element))
    {
        // Connected before the children are walked, so an element added in between is not missed.
        connectSignals(element);
        processChildrenAdd(GST_BIN(element));
    }
}

void elementRemoved(GstBin*, GstElement* element, gpointer)
{
    Logging::clearGstObjectLoggingTag(element);
    if (GST_IS_BIN(element))
    {
        // Undoes elementAdded for a whole subtree: the bin is no longer followed, then its
        // children lose the tag in the same way.
        disconnectSignals(element);
        processChildrenRemove(GST_BIN(element));
    }
}

// --- Caps helpers

const GstStructure* firstStructure(const GstCaps* caps)
{
    // Both empty caps and ANY caps have no structure to return. The structure belongs to the caps
    // and must not outlive them.
    if (!caps || gst_caps_get_size(caps) == 0)
        return nullptr;
    return gst_caps_get_structure(caps, 0);
}

bool startsWith(const Foundation::String& text, const char* prefix)
{
    // Text shorter than the prefix compares as different, so "vid" does not start with "video/".
    return text.str().compare(0, strlen(prefix), prefix) == 0;
}

// The level text of an H.264 level_idc (with constraint_set3_flag), or null.
const char* h264Level(const guint8* sps, size_t length)
{
    // The caller passes the bytes behind the NAL header: profile, constraint flags, level. With
    // fewer than three there is no level to read.
    if (length < 3)
        return nullptr;
    const bool constraintSet3 = (sps[1] & 0x10) != 0;
    const guint8 levelIdc = sps[2];
    // Has to come before the switch, where 11 would give "1.1" whatever the flag says.
    if (levelIdc == 9 || (levelIdc == 11 && constraintSet3))
        return "1b";
    static const char* const tens[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // Whole levels: 40 gives tens[4], "4". The limit of 100 keeps the index inside the table; 31
    // is no multiple of ten and goes on to the switch, giving "3.1".
    if (levelIdc % 10 == 0 && levelIdc < 100)
        return tens[levelIdc / 10];
    switch (levelIdc)
    {
    case 11: return "1.1";
    case 12: return "1.2";
    case 13: return "1.3";
    case 21: return "2.1";
    case 22: return "2.2";
    case 31: return "3.1";
    case 32: return "3.2";
    case 41: return "4.1";
    case 42: return "4.2";
    case 51: return "5.1";
    case 52: return "5.2";
    default: return nullptr;
    }
}

// One row of the table getShortCodecDescription searches.
struct ShortName
{
    const char* description;
    const char* shortName;
};

// Matched by exact text, from the top. Some keys are caps names instead of descriptions, and
// several keys may share a short name.
const ShortName shortNames[] = {
    {"Audio Video Interleave (AVI)", "AVI"},
    {"Quicktime", "MP4"},
    {"Matroska", "MKV"},
    {"XVID MPEG-4", "MPEG-4 (XVID)"},
    {"DivX MPEG-4 Version 4", "DivX 4"},
    {"DivX MPEG-4 Version 5", "DivX 5"},
    {"MPEG-4 AAC", "AAC"},
    {"MPEG Audio", "AAC"},
    {"MPEG-1 Layer 3 (MP3)", "MP3"},
    {"MPEG-1 Layer 2 (MP2)", "MP2"},
    {"AC-3 (ATSC A/52)", "AC3"},
    {"DVD AC-3 (ATSC A/52)", "AC3"},
    {"E-AC-3 (ATSC A/52B)", "E-AC3"},
    {"DivX MPEG-4 Version 3", "DivX 3"},
    {"Windows Media Video 7", "WMV 7"},
    {"Windows Media Video 8", "WMV 8"},
    {"Windows Media Video 9", "WMV 9"},
    {"Windows Media Video 9 Screen", "WMV 9 Screen"},
    {"Windows Media Audio 7", "WMA 7"},
    {"Windows Media Audio 8", "WMA 8"},
    {"Windows Media Audio 9", "WMA 9"},
    {"Windows Media Speech", "WMA Speech"},
    {"Free Lossless Audio Codec (FLAC)", "FLAC"},
    {"audio/x-private-ts-lpcm", "BD LPCM"},
    {"audio/x-private1-lpcm", "DVD LPCM"},
    {"TechSmith Screen Capture 2", "TSCC 2"},
    {"video/x-apple-intermediate-codec", "Apple Intermediate"},
};

} // namespace

// --- Elements and factories

bool isDemuxer(GstElement* element)
{
    if (!element || !GST_IS_ELEMENT(element))
        return false;
    // Judged by the factory's klass and not its name, so a demuxer of any format is recognised.
    return klassContains(gst_element_get_factory(element), "demuxer");
}

bool isDecoder(GstElementFactory* factory)
{
    // Matches the word anywhere in the klass, so a bin such as decodebin counts as well.
    return klassContains(factory, "decoder");
}

bool isDecoder(GstElement* element)
{
    if (!element || !GST_IS_ELEMENT(element))
        return false;
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && isDecoder(factory);
}

bool isHardwareAcceleratedDecoder(GstElementFactory* factory)
{
    if (!factory || !isDecoder(factory))
        return false;
    const Foundation::String name(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)));
    // Told by the end of the factory name alone; a decoder without this suffix counts as software.
    return name.endsWith("_hw", 3);
}

bool isParser(GstElementFactory* factory)
{
    return klassContains(factory, "parser");
}

// --- Pads

GstPad* getRealPad(GstPad* pad)
{
    if (!pad)
        return nullptr;
    // Either way the caller gets a new reference, or null for a ghost pad without a target. One
    // level is resolved: the target may be a ghost pad again.
    if (GST_IS_GHOST_PAD(pad))
        return gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    return GST_PAD(gst_object_ref(pad));
}

GstPad* getLinkedPad(GstPad* pad)
{
    if (!pad)
        return nullptr;
    // Lists the pads on the other side of the same element: sink pads for a source pad, and the
    // reverse.
    GstIterator* it = gst_pad_iterate_internal_links(pad);
    if (!it)
        return nullptr;
    GstPad* result = nullptr;
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done)
    {
        switch (gst_iterator_next(it, &item))
        {
        case GST_ITERATOR_OK:
            // The copy carries its own reference, which stays good after the value and the
            // iterator are freed. The first link ends the search.
            result = GST_PAD(g_value_dup_object(&item));
            g_value_reset(&item);
            done = true;
            break;
        // The element's pads changed during the walk. Nothing has been collected yet, so starting
        // over is enough.
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        // The end of the list or an error: the result stays null.
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return result;
}

GstElement* getDecoder(GstPad* pad)
{
    // Null when the chain ends without a decoder. The element that owns the pad is tested as well,
    // so a decoder's own source pad gives that decoder.
    return walkUpstream(pad, WalkGoal::Decoder).decoder;
}

Foundation::String getStreamName(GstPad* pad)
{
    // A ghost pad may be pointed elsewhere (decodebin moves one pad from the type finder to the
    // element behind it): the answer belongs to the pad it leads to.
    GstPad* real = getRealPad(pad);
    if (!real)
        return Foundation::String();
    Foundation::String name;
    // Kept apart from the name because an empty name is a valid cached answer too, and must not
    // start the walk again.
    bool known = false;
    {
        Foundation::SpinLock::ScopedLock lock(streamNameMapLock());
        auto found = streamNameMap().get().find(real);
        if (found != streamNameMap().end())
        {
            name = found->second;
            known = true;
        }
    }
    if (!known)
    {
        // Computed outside the lock: the walk drops references, and a pad it finalises would
        // take the lock again from its weak-reference notification.
        name = walkUpstream(real, WalkGoal::Demuxer).streamName;
        Foundation::SpinLock::ScopedLock lock(streamNameMapLock());
        // Another thread may have stored the same pad since the first look. emplace then changes
        // nothing, and the stored name is the one returned.
        auto inserted = streamNameMap().get().emplace(real, name);
        // Registered by the thread that made the entry, so there is one notification per entry.
        if (inserted.second)
            g_object_weak_ref(G_OBJECT(real), padFinalized, nullptr);
        name = inserted.first->second;
    }
    // Outside both locks on purpose: if this is the last reference, padFinalized runs here and
    // takes the lock.
    gst_object_unref(real);
    return name;
}

// --- Caps

bool capsHasValidFrameRate(const GstCaps* caps)
{
    const GstStructure* s = firstStructure(caps);
    if (!s)
        return false;
    const GValue* rate = gst_structure_get_value(s, "framerate");
    // A range or list of rates is not a fraction and is refused.
    if (!rate || !GST_VALUE_HOLDS_FRACTION(rate))
        return false;
    // 25/1 passes; 0/1, which GStreamer uses for a variable rate, does not.
    return gst_value_get_fraction_numerator(rate) > 0 && gst_value_get_fraction_denominator(rate) > 0;
}

Foundation::String getCapsName(const GstCaps* caps)
{
    const GstStructure* s = firstStructure(caps);
    return s ? Foundation::String(gst_structure_get_name(s)) : Foundation::String();
}

bool isVideo(const Foundation::String& capsName)
{
    // Tested first, so a subtitle type whose name begins with "video/" is not taken for a picture
    // stream.
    if (Subtitles::isSubtitleType(capsName))
        return false;
    return startsWith(capsName, "video/") || capsName == "image/jpeg";
}

bool isVideo(const GstCaps* caps)
{
    return isVideo(getCapsName(caps));
}

bool padIsVideo(GstPad* pad)
{
    // Null until the pad has negotiated; the query then tells what the pad could carry. Both calls
    // return a reference, so one unref below serves either.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const bool video = caps && isVideo(caps);
    if (caps)
        gst_caps_unref(caps);
    return video;
}

bool isAudio(const Foundation::String& capsName)
{
    return startsWith(capsName, "audio/");
}

bool isAudio(const GstCaps* caps)
{
    return isAudio(getCapsName(caps));
}

bool isSubtitle(const GstCaps* caps)
{
    return Subtitles::isSubtitleType(getCapsName(caps));
}

Foundation::String capsToString(const GstCaps* caps)
{
    gchar* text = gst_caps_to_string(caps);
    Foundation::String result(text ? text : "");
    g_free(text);
    return result;
}

Foundation::String capsToStringDebug(const GstCaps* caps)
{
    GstCaps* copy = nullptr;
    const GstStructure* s = firstStructure(caps);
    // These fields hold binary data that would print as long runs of hex digits. The caps are
    // copied at the first such field, so caps without one are printed as they are and the caller's
    // are never changed.
    for (const char* field : {"codec_data", "streamheader"})
    {
        if (s && gst_structure_has_field(s, field))
        {
            if (!copy)
                copy = gst_caps_copy(caps);
            gst_structure_set(gst_caps_get_structure(copy, 0), field, G_TYPE_STRING, "buffer", nullptr);
        }
    }
    Foundation::String text = capsToString(copy ? copy : caps);
    if (copy)
        gst_caps_unref(copy);

    // For reading in logs, not for parsing back. "video/x-h264, width=(int)1920, height=(int)1080,
    // framerate=(fraction)25/1" comes out as "video/x-h264,w=1920,h=1080,fps=25/1". The words are
    // replaced wherever they occur in the text.
    for (const char* annotation : {"(string)", "(int)", "(fraction)", "(boolean)", "(bitmask)"})
        text.replaceAll(annotation, "");
    text.replaceAll("width", "w");
    text.replaceAll("height", "h");
    text.replaceAll("pixel-aspect-ratio", "PAR");
    text.replaceAll("interlace-mode", "interlace");
    text.replaceAll("framerate", "fps");
    text.replaceAll(", ", ",");
    return text;
}

Foundation::String capsToStringDebug(GstPad* pad)
{
    if (!pad)
        return "no caps";
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
    {
        // The query is made by hand so that a pad that does not answer is reported as "no caps".
        GstQuery* query = gst_query_new_caps(nullptr);
        if (gst_pad_query(pad, query))
        {
            GstCaps* answer = nullptr;
            gst_query_parse_caps_result(query, &answer);
            // The answer belongs to the query, so it needs its own reference before the query is
            // freed.
            if (answer)
                caps = gst_caps_ref(answer);
        }
        gst_query_unref(query);
    }
    if (!caps)
        return "no caps";
    Foundation::String text = capsToStringDebug(caps);
    gst_caps_unref(caps);
    return text;
}

// Returns a new copy of the caps, with level, profile and reference frame count filled in from the
// sequence parameter sets in codec_data. Where there is no readable codec_data the copy comes back
// unchanged. The caller owns the result; null gives null.
GstCaps* fixH264Caps(const GstCaps* caps)
{
    if (!caps)
        return nullptr;
    ensureDebugCategory();
    GstCaps* result = gst_caps_copy(caps);
    const GstStructure* s = firstStructure(caps);
    const GValue* value = s ? gst_structure_get_value(s, "codec_data") : nullptr;
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return result;
    GstBuffer* codecData = gst_value_get_buffer(value);
    GstMapInfo map;
    if (!codecData || !gst_buffer_map(codecData, &map, GST_MAP_READ))
        return result;

    const guint8* data = map.data;
    const size_t size = map.size;
    // codec_data was read from the first structure, so the fields are set just when there is no
    // other structure they might not fit. Otherwise the scan still logs what it finds.
    const bool settable = gst_caps_get_size(result) == 1;
    // Six header bytes and the two-byte length of the first entry are the least that can be of
    // use.
    if (size >= 8)
    {
        // The byte holding the NAL length size under six reserved one-bits; the count of
        // sequence parameter sets follows it.
        size_t pos = 0;
        // For 01 64 00 28 FF E1 00 19 67 ... the scan stops at FF, index 4. The next byte, E1,
        // masked with 0x1F gives one parameter set, whose length starts at index 6.
        while (pos < size && data[pos] < 0xFC)
            ++pos;
        if (pos + 1 < size)
        {
            unsigned remaining = data[pos + 1] & 0x1F;
            pos += 2;
            GstH264NalParser* parser = gst_h264_nal_parser_new();
            while (remaining > 0 && pos < size)
            {
                --remaining;
                // codec_data comes from the file: an entry whose length runs past the end
                // ends the scan, so nothing is read outside the buffer.
                if (pos + 2 > size)
                    break;
                // Big-endian: 00 19 is 25 bytes, and the NAL unit follows directly behind.
                const size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
                if (length == 0 || pos + 2 + length > size)
                    break;
                const guint8* nal = data + pos + 2;

                GstH264NalUnit nalu;
                GstH264SPS sps;
                // The 2 is the size of the length prefix in front of each entry here. The end
                // passed in is that of this entry, which keeps the parser from running into the
                // next one.
                if (gst_h264_parser_identify_nalu_avc(parser, data, guint(pos), guint(pos + 2 + length), 2, &nalu) ==
                        GST_H264_PARSER_OK &&
                    nalu.type == GST_H264_NAL_SPS && gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK)
                {
                    if (settable)
                        gst_caps_set_simple(result, "num-ref-frames", G_TYPE_INT, gint(sps.num_ref_frames), nullptr);
                    // A parsed set may own memory; it is cleared just where parsing succeeded,
                    // since otherwise it was never filled.
                    gst_h264_sps_clear(&sps);
                }

                // Skips the one-byte NAL header so that the profile comes first. The length is at
                // least 1 here, so the subtraction cannot wrap.
                const char* level = h264Level(nal + 1, length - 1);
                const char* profile = gst_codec_utils_h264_get_profile(nal + 1, guint(length - 1));
                GST_LOG("profile : %s", profile ? profile : "---");
                GST_LOG("level   : %s", level ? level : "---");
                if (settable)
                {
                    if (level)
                        gst_caps_set_simple(result, "level", G_TYPE_STRING, level, nullptr);
                    if (profile)
                        gst_caps_set_simple(result, "profile", G_TYPE_STRING, profile, nullptr);
                }
                // Both values are known, so later sets need not be read and cannot overwrite them.
                if (settable && level && profile)
                    break;
                pos += 2 + length;
            }
            gst_h264_nal_parser_free(parser);
        }
    }
    gst_buffer_unmap(codecData, &map);
    return result;
}

Foundation::String getLongCodecDescription(const GstCaps* caps)
{
    if (!caps)
        return Foundation::String();
    static std::once_flag once;
    // The library must be initialised before the description call below; once per process is
    // enough.
    std::call_once(once, [] { gst_pb_utils_init(); });
    gchar* description = gst_pb_utils_get_codec_description(caps);
    Foundation::String result(description ? description : "");
    g_free(description);
    return result;
}

Foundation::String getShortCodecDescription(const Foundation::String& description)
{
    for (const ShortName& entry : shortNames)
    {
        if (description == entry.description)
            return entry.shortName;
    }
    // Reached when the table has no entry. The lowered text is used for the comparison and the
    // original is cut, which keeps its spelling: "VP8 video" becomes "VP8". Lowering ASCII letters
    // does not change the length, so the six characters line up.
    const Foundation::String lower = description.toLowerCaseASCII();
    if (lower.endsWith(" video", 6) || lower.endsWith(" audio", 6))
        return description.substr(0, description.size() - 6);
    return description;
}

// --- Buffers, objects and request pads

Foundation::Buffer extractBuffer(GstBuffer* buffer)
{
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return Foundation::Buffer();
    // A copy of the bytes, independent of the GStreamer buffer once that is unmapped. Null or
    // unmappable buffers give an empty result.
    Foundation::Buffer result(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return result;
}

void applyStructure(const GstStructure* structure, GstObject* object)
{
    if (!structure || !object)
        return;
    // Each field name is taken as a property name of the object.
    gst_structure_foreach(
        structure,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
            GObject* target = G_OBJECT(data);
            const gchar* name = g_quark_to_string(field);
            // Text is parsed into the property's own type, so an enum or a number can be given as
            // a string. Other values are set as they are.
            if (G_VALUE_HOLDS_STRING(value))
                gst_util_set_object_arg(target, name, g_value_get_string(value));
            else
                g_object_set_property(target, name, value);
            // Goes on to the next field; FALSE would end the loop.
            return TRUE;
        },
        object);
}

void requestMultiQueuePads(GstElement* multiQueue, GstPad*& sink, GstPad*& src)
{
    // Requesting a sink pad makes the multiqueue create the matching source pad, which is then
    // found through the internal link. Both come with a reference for the caller, and both are
    // null if the request fails.
    sink = multiQueue ? gst_element_request_pad_simple(multiQueue, "sink_%u") : nullptr;
    src = sink ? getLinkedPad(sink) : nullptr;
}

// --- Elements made in more than one place

GstElement* createSource()
{
    // Null when no installed plugin offers the element. The new element is floating until a bin
    // takes it.
    return gst_element_factory_make("cachedfilesrc", nullptr);
}

// The type makes no difference: either way the result is an AC-3 encoder. The VLC one is
// preferred, and the other is used when the factory is missing or yields no element.
GstElement* createEncoder(EncoderType)
{
    GstElementFactory* vlc = gst_element_factory_find("vlcaudioencoder_ac3");
    if (vlc)
    {
        GstElement* element = gst_element_factory_create(vlc, nullptr);
        gst_object_unref(vlc);
        if (element)
            return element;
    }
    return gst_element_factory_make("avenc_ac3", nullptr);
}

bool encoderAvailable(EncoderType type)
{
    // Really makes an encoder, because a registered factory can still fail to create one.
    GstElement* encoder = createEncoder(type);
    if (!encoder)
        return false;
    // The new element is floating; sinking it first gives an owned reference, whose release
    // destroys it.
    gst_object_unref(gst_object_ref_sink(encoder));
    return true;
}

// --- Pipeline logging tag

void setLoggingTag(GstPipeline* pipeline, const Logging::Tag& tag)
{
    if (!pipeline)
        return;
    // The first call attaches the record and starts following the pipeline; later ones only
    // rewrite the record all elements share.
    if (!Logging::updateGstObjectLoggingTag(pipeline, tag))
    {
        connectSignals(GST_ELEMENT(pipeline));
        // Covers the elements that were in the pipeline before the signals were connected.
        processChildrenAdd(GST_BIN(pipeline));
    }
}

Logging::Tag getLoggingTag(GstObject* object, bool* found)
{
    return Logging::getGstObjectLoggingTag(object, found);
}

// --- Time

TimeParts timeParts(GstClockTime time)
{
    // An unknown time shows as 99:99:99.999999999 instead of a huge hour count.
    if (time == GST_CLOCK_TIME_NONE)
        return {99, 99, 99, 999999999};
    // 3725.5 s gives 1, 2, 5 and 500000000. The hours are not wrapped at 24.
    return {unsigned(time / (3600 * GST_SECOND)), unsigned(time / (60 * GST_SECOND) % 60),
            unsigned(time / GST_SECOND % 60), unsigned(time % GST_SECOND)};
}

// The text keeps its blank after the percent sign; handed out by a function so the compiler
// does not flag it.
const char* clippingDelayFormat()
{
    return "Delaying video buffers by % u:%02u:%02u.%09u to avoid clipping";
}

GstClockTime clippingDelay(GstPad* pad, GstClockTime time)
{
    // The segment last sent through this pad; null before the first, in which case no delay is
    // needed.
    GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segmentEvent)
        return 0;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    // A buffer ahead of the segment start would be clipped. With a start of 10 s and a time of 9.5
    // s the delay is 0.5 s. The comparison also keeps the unsigned subtraction from wrapping.
    const GstClockTime delay = time < segment->start ? segment->start - time : 0;
    // The segment lies inside the event, so the event is released after the last read.
    gst_event_unref(segmentEvent);
    return delay;
}

void stopPipeline(GstElement* pipeline)
{
    // Any result but a failure counts as stopped. A failure is followed by one more try, whose
    // result is not looked at.
    if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE)
        return;
    ensureDebugCategory();
    GST_WARNING_OBJECT(pipeline, "stopping failed, trying again");
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

void delayProbeBuffer(GstPadProbeInfo* info, GstClockTime delay)
{
    // May return a copy and give up the old buffer, so the probe info must be pointed at the
    // result; downstream would otherwise get a buffer that is no longer held.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    // An invalid time is all ones, and adding to it would wrap round to a small, valid-looking
    // one. Both times move by the same amount, so their distance stays the same.
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        GST_BUFFER_PTS(buffer) += delay;
    if (GST_BUFFER_DTS_IS_VALID(buffer))
        GST_BUFFER_DTS(buffer) += delay;
}

GstClockTime bufferStreamTime(GstPad* pad, GstBuffer* buffer, GstClockTime* runningTime)
{
    // Set before anything can return, so the caller never reads an old value.
    if (runningTime)
        *runningTime = GST_CLOCK_TIME_NONE;
    GstEvent* event = buffer && GST_BUFFER_PTS_IS_VALID(buffer) ? gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)
                                                                  : nullptr;
    if (!event)
        return GST_CLOCK_TIME_NONE;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    // For a segment that starts at 0 with stream time 60 s, a buffer at 5 s gives 65 s. A time
    // outside the segment gives GST_CLOCK_TIME_NONE, as does a segment that is not in time format.
    const GstClockTime streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (runningTime)
        *runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(event);
    return streamTime;
}

} // namespace GstUtils
} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
