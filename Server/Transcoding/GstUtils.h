// The GStreamer questions every pipeline of the engine asks, in the engine's own terms: what
// kind of element or factory something is, which decoder and demuxer stream lie behind a pad,
// what caps describe, how to print them briefly, how to repair H.264 caps, and the pipeline
// logging tag. Free functions, callable from any thread; GStreamer's reference rules apply and
// each function says whether what it returns is a new reference or borrowed.
#pragma once

#include "Server/Core/LoggingTag.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

#include <gst/gst.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {
namespace GstUtils {

// The kind of encoder asked for; AC-3 is the only one.
enum EncoderType
{
    AC3 = 0
};

// --- Elements and factories

// True when the "klass" of the element's factory, lower-cased, contains "demuxer".
bool isDemuxer(GstElement* element);
// True when the factory's "klass", lower-cased, contains "decoder".
bool isDecoder(GstElementFactory* factory);
bool isDecoder(GstElement* element);
// A decoder whose factory name ends with "_hw".
bool isHardwareAcceleratedDecoder(GstElementFactory* factory);
// True when the factory's "klass", lower-cased, contains "parser".
bool isParser(GstElementFactory* factory);

// --- Pads

// A ghost pad's target, or the pad itself; a new reference (null for a ghost pad without
// target).
GstPad* getRealPad(GstPad* pad);
// The first internal link of the pad; a new reference, or null.
GstPad* getLinkedPad(GstPad* pad);
// The decoder upstream of the pad (borrowed), or null.
GstElement* getDecoder(GstPad* pad);
// The name of the demuxer source pad that feeds this pad ("src" of the type finder for a file
// of one elementary stream); empty when none is reached. The first answer for a pad is kept for
// the pad's whole life.
Foundation::String getStreamName(GstPad* pad);

// --- Caps

// The first structure has a "framerate" fraction with both terms above 0.
bool capsHasValidFrameRate(const GstCaps* caps);
// The name of the first structure; empty for null or empty caps.
Foundation::String getCapsName(const GstCaps* caps);
// "video/…" or "image/jpeg", and not a subtitle type.
bool isVideo(const Foundation::String& capsName);
bool isVideo(const GstCaps* caps);
// Whether the pad carries video: its current caps, or what it can carry before it has any.
bool padIsVideo(GstPad* pad);
// "audio/…".
bool isAudio(const Foundation::String& capsName);
bool isAudio(const GstCaps* caps);
bool isSubtitle(const GstCaps* caps);

// GStreamer's own text of the caps.
Foundation::String capsToString(const GstCaps* caps);
// A short text for log lines: codec data and stream headers shown as "buffer", no type
// annotations, short field names, no blank after commas.
Foundation::String capsToStringDebug(const GstCaps* caps);
// The same of the pad's current caps, else of its answer to a caps query; "no caps" without
// either.
Foundation::String capsToStringDebug(GstPad* pad);

// A copy of the caps (new reference; null only for null caps) with "num-ref-frames", "level"
// and "profile" taken from the sequence parameter sets of its avcC "codec_data".
GstCaps* fixH264Caps(const GstCaps* caps);

// GStreamer's description of the codec of the caps; empty when it has none.
Foundation::String getLongCodecDescription(const GstCaps* caps);
// The short display name for a long description ("MPEG-4 AAC" → "AAC").
Foundation::String getShortCodecDescription(const Foundation::String& description);

// --- Buffers, objects and request pads

// A copy of all bytes of the buffer; empty when it cannot be read.
Foundation::Buffer extractBuffer(GstBuffer* buffer);
// Sets one property of object per field of structure: text through GStreamer's parsing of the
// property's own type (enums and flags by name or number), other values as they are.
void applyStructure(const GstStructure* structure, GstObject* object);
// A new "sink_%u" pad of the multiqueue and its matching source pad; both new references
// (null when the request fails).
void requestMultiQueuePads(GstElement* multiQueue, GstPad*& sink, GstPad*& src);

// Sets a pipeline to NULL. A decodebin whose type finding failed meanwhile may refuse the way
// down once, leaving the pipeline in READY and its source running; a second try stops all.
void stopPipeline(GstElement* pipeline);

// --- Elements made in more than one place

// A new "cachedfilesrc"; the caller sets its "location". Null when not registered.
GstElement* createSource();
// A new "vlcaudioencoder_ac3" when that exists, else "avenc_ac3"; null when neither does.
GstElement* createEncoder(EncoderType type);
bool encoderAvailable(EncoderType type);

// --- Pipeline logging tag

// Marks the pipeline and every element inside it, now and later, at any depth of bins, with
// tag; a second call changes the tag they all carry.
void setLoggingTag(GstPipeline* pipeline, const Logging::Tag& tag);
// The tag of the pipeline an element (or a pad's parent element) belongs to; the empty tag
// when there is none. found, when given, tells whether a tag was present.
Logging::Tag getLoggingTag(GstObject* object, bool* found = nullptr);

// --- Time

// A clock time split for "%u:%02u:%02u.%09u" log lines; none prints as 99:99:99.999999999.
struct TimeParts
{
    unsigned hours, minutes, seconds, nanoseconds;
};
TimeParts timeParts(GstClockTime time);

// The log text for a clipping delay, to be filled with the delay's TimeParts.
const char* clippingDelayFormat();
// How much later the pad's sticky time segment starts than time, which a decoder would clip
// to; 0 when it does not start later or the pad has none.
GstClockTime clippingDelay(GstPad* pad, GstClockTime time);
// Makes the probe's buffer writable and moves its valid timestamps later by delay.
void delayProbeBuffer(GstPadProbeInfo* info, GstClockTime delay);
// The stream time of the buffer's presentation time under the pad's sticky time segment, and,
// when runningTime is given, its running time; none without a presentation time, a segment or a
// convertible time.
GstClockTime bufferStreamTime(GstPad* pad, GstBuffer* buffer, GstClockTime* runningTime = nullptr);

} // namespace GstUtils
} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
