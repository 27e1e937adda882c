/*
 * Builds the element chain that conditions, converts and encodes one audio branch. The constructor
 * adds the elements in stream order: timing first, then either a short AC-3 path or the AAC path
 * of channel conversion, volume, resampling, encoder and parser. For AAC the encoder is created
 * before the elements ahead of it, because its sink caps and recommended settings shape their
 * filters. The caps helpers return new caps that the constructor releases; the channel helper also
 * reports the gain that addVolumeGain combines with the user's.
 */
#include "Server/Transcoding/AudioSegment.h"

#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"

#include <gst/audio/audio.h>

#include <cmath>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// Each link from branch to topology may be missing; a gap counts as not live.
bool isLive(const Foundation::AutoPtr<Topology::Branch>& branch)
{
    Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->stream.get() : Foundation::AutoPtr<Topology::Stream>();
    Foundation::AutoPtr<Topology> topology = stream ? stream->topology.get() : Foundation::AutoPtr<Topology>();
    return bool(topology.cast<LiveTopology>());
}

int profileBitrate(const Foundation::AutoPtr<AudioTranscodingProfile>& profile)
{
    if (!profile)
        return 0;
    return profile->bitrate == -1 ? profile->reportAverageBitrate() : profile->bitrate;
}

// An optional integer property of the encoder; 0 when it has none.
int optionalInt(GstElement* element, const char* property)
{
    // Looked up first because reading a property the encoder lacks makes GObject log a warning.
    GParamSpec* spec = element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) : nullptr;
    if (!spec)
        return 0;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(element), property, &value);
    GValue asInt = G_VALUE_INIT;
    g_value_init(&asInt, G_TYPE_INT);
    int result = g_value_transform(&value, &asInt) ? g_value_get_int(&asInt) : 0;
    g_value_unset(&asInt);
    g_value_unset(&value);
    return result;
}

// The property's own type decides how the number is read (encoders differ: int, uint, int64).
void setNumber(GstElement* element, const char* property, long long number)
{
    // Going through text avoids passing a wrongly sized argument to the variadic g_object_set; an
    // element without the property is left as it is.
    if (element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        gst_util_set_object_arg(G_OBJECT(element), property, std::to_string(number).c_str());
}

} // namespace

AudioSegment::AudioSegment(GstBin* bin, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& served,
                           const TranscodingOptions& options)
    : BranchPipelineSegment(bin, source, served)
{
    const bool live = isLive(served);
    Foundation::AutoPtr<AudioTranscodingProfile> profile =
        served ? served->profile.cast<AudioTranscodingProfile>() : Foundation::AutoPtr<AudioTranscodingProfile>();

    GstElement* first = createElement("bufferskip");
    if (first)
    {
        g_object_set(first, "keep-original-segment", TRUE, nullptr);
        if (!live)
            g_object_set(first, "reset-segment-stop", TRUE, nullptr);
    }
    addAndLinkElement(first);
    if (options.audioDelay != 0)
    {
        GstElement* delay = createElement("bufferskip");
        // The cast matters: g_object_set is variadic and reads the argument at the width of the
        // property's type.
        if (delay)
            g_object_set(delay, "delay", gint64(options.audioDelay), nullptr);
        addAndLinkElement(delay);
    }
    addAndLinkElement(createElement("audiotimestampcorrector"));
    addAndLinkElement(createElement("audiorate"));
    GstElement* third = createElement("bufferskip");
    if (third)
    {
        if (live)
            g_object_set(third, "duration", guint64(50000000), nullptr);
        else
            g_object_set(third, "delay", gint64(20833333), "force-monotone-timestamps", TRUE, nullptr);
    }
    addAndLinkElement(third);

    // Without a transcoding profile the codec is empty and the AAC path is taken.
    std::string codec = profile ? profile->codec().str() : std::string();
    for (char& c : codec)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const int bitrate = profileBitrate(profile);
    if (codec.find("ac-3") != std::string::npos)
    {
        addAndLinkElement(createElement("audioconvert"));
        GstElement* encoder = GstUtils::createEncoder(GstUtils::AC3);
        if (!encoder)
            encoder = createElement("avenc_ac3");
        setNumber(encoder, "bitrate", bitrate);
        addAndLinkElement(encoder);
        return;
    }

    GstElement* encoder = createElement("caaac");
    if (!encoder)
        encoder = createElement("fdkaac");
    if (!encoder)
        return;
    // Holds a reference of its own until the encoder is linked, since it is queried here well
    // before it joins the chain.
    gst_object_ref_sink(encoder);
    setNumber(encoder, "bitrate", bitrate);
    double gain = 1.0;
    GstCaps* converterCaps = getAudioConverterFilterCaps(source, encoder, profile, gain);
    GstElement* converter = createElement("audioconvert");
    if (converter)
        g_object_set(converter, "dithering", 0, nullptr);
    if (converterCaps)
    {
        addAndLinkElementFiltered(converter, converterCaps);
        gst_caps_unref(converterCaps);
    }
    else
    {
        GstCaps* any = gst_caps_new_any();
        addAndLinkElementFiltered(converter, any);
        gst_caps_unref(any);
    }
    addVolumeGain(gain, options.audioGain);
    GstCaps* resampleCaps = getAudioResampleFilterCaps(encoder, getDefaultRate(source));
    addAndLinkElementFiltered(createElement("audioresample"), resampleCaps);
    if (resampleCaps)
        gst_caps_unref(resampleCaps);
    addAndLinkElement(encoder);
    gst_object_unref(encoder);
    addAndLinkElement(createElement("aacparse"));
    addAndLinkElement(createElement("aactransform"));
}

AudioSegment::~AudioSegment() = default;

GstCaps* AudioSegment::getAudioConverterFilterCaps(GstPad* source, GstElement* encoder,
                                                   const Foundation::AutoPtr<AudioTranscodingProfile>& profile,
                                                   double& gain)
{
    // Set up front so that the early returns below leave the signal unscaled.
    gain = 1.0;
    if (!encoder)
    {
        TAVR_ERROR("getAudioConverterFilterCaps: encoder structure invalid!");
        return nullptr;
    }
    GstPad* encoderSink = gst_element_get_static_pad(encoder, "sink");
    GstCaps* encoderCaps = encoderSink ? gst_pad_query_caps(encoderSink, nullptr) : nullptr;
    if (encoderSink)
        gst_object_unref(encoderSink);
    if (!encoderCaps || gst_caps_get_size(encoderCaps) == 0 || gst_caps_is_any(encoderCaps))
    {
        if (encoderCaps)
            gst_caps_unref(encoderCaps);
        TAVR_ERROR("getAudioConverterFilterCaps: encoderCaps structure invalid!");
        return nullptr;
    }
    const GstStructure* encoderStructure = gst_caps_get_structure(encoderCaps, 0);
    // Keeps just the media type and sample format of the encoder's first structure. Its rate
    // limits are left out because the resampler, further down the chain, sets the rate.
    GstStructure* wanted = gst_structure_new_empty(gst_structure_get_name(encoderStructure));
    const GValue* format = gst_structure_get_value(encoderStructure, "format");
    if (format)
        gst_structure_set_value(wanted, "format", format);
    gst_caps_unref(encoderCaps);
    // The caps take ownership of wanted, which holds its own copy of the format and so does not
    // depend on encoderCaps.
    GstCaps* result = gst_caps_new_full(wanted, nullptr);

    // Above 320000 the channel count stays open to negotiation and the gain stays 1.0, so no
    // downmix is forced; exactly 320000 still goes on to the channel choice.
    if (profileBitrate(profile) > 320000)
        return result;

    int channels = 2;
    GstCaps* sourceCaps = source ? gst_pad_get_current_caps(source) : nullptr;
    // Before negotiation the pad has no current caps. Queried caps may hold a channel range, which
    // gst_structure_get_int rejects; the choice is then stereo at gain 1.0.
    if (!sourceCaps && source)
        sourceCaps = gst_pad_query_caps(source, nullptr);
    int sourceChannels = 0;
    if (sourceCaps && gst_caps_get_size(sourceCaps) > 0 &&
        gst_structure_get_int(gst_caps_get_structure(sourceCaps, 0), "channels", &sourceChannels))
    {
        // Raises the level of wide sources folded into two channels: 6 channels give stereo at
        // gain 3.16, 3 channels stereo at 1.0, and 1 channel stays mono.
        if (sourceChannels == 4)
            gain = 2.0;
        else if (sourceChannels >= 5)
            gain = 3.16;
        else if (sourceChannels == 1)
            channels = 1;
    }
    if (sourceCaps)
        gst_caps_unref(sourceCaps);
    const int recommended = optionalInt(encoder, "recommended-channels");
    // The encoder can only lower the count: 1 turns stereo into mono, 6 leaves it at 2.
    if (recommended > 0 && recommended < channels)
    {
        TAVR_INFO("Audio Encoder overriding number of channels (%i instead of %i)", recommended, channels);
        channels = recommended;
    }
    gst_caps_set_simple(result, "channels", G_TYPE_INT, channels, nullptr);
    // Bits 0 and 1 are front left and front right, which rules out other two-channel layouts.
    if (channels == 2)
        gst_caps_set_simple(result, "channel-mask", GST_TYPE_BITMASK, guint64(0x3), nullptr);
    return result;
}

void AudioSegment::addVolumeGain(double downmixGain, double userGain)
{
    // The gains add up: user gain 0 with downmix 1.0 gives exactly 1.0 and needs no element, while
    // 0.2 with 2.0 gives 3.0.
    const double combined = userGain * 5.0 + downmixGain;
    if (combined == 1.0)
        return;
    GstElement* volume = createElement("volume");
    if (volume)
        g_object_set(volume, "volume", combined, nullptr);
    addAndLinkElement(volume);
}

GstCaps* AudioSegment::getAudioResampleFilterCaps(GstElement* encoder, int rate)
{
    GstPad* encoderSink = encoder ? gst_element_get_static_pad(encoder, "sink") : nullptr;
    GstCaps* encoderCaps = encoderSink ? gst_pad_query_caps(encoderSink, nullptr) : nullptr;
    if (encoderSink)
        gst_object_unref(encoderSink);
    const char* name = encoderCaps && gst_caps_get_size(encoderCaps) > 0 && !gst_caps_is_any(encoderCaps)
                           ? gst_structure_get_name(gst_caps_get_structure(encoderCaps, 0))
                           : "audio/x-raw";
    const int recommended = optionalInt(encoder, "recommended-samplerate");
    // Lowers the rate but does not raise it: 44100 recommended turns 48000 into 44100, while 96000
    // changes nothing.
    if (recommended > 0 && recommended < rate)
    {
        TAVR_INFO("Audio Encoder overriding sample rate (%i instead of %i)", recommended, rate);
        rate = recommended;
    }
    GstCaps* caps = gst_caps_new_simple(name, "rate", G_TYPE_INT, rate, nullptr);
    // Released only now because name is borrowed from these caps.
    if (encoderCaps)
        gst_caps_unref(encoderCaps);
    return caps;
}

int AudioSegment::getDefaultRate(GstPad* source)
{
    GstCaps* caps = source ? gst_pad_get_current_caps(source) : nullptr;
    GstAudioInfo info;
    int rate = 44100;
    // 24000 and 48000 map to 48000, a whole multiple of both; other rates, such as 32000 or 96000,
    // and a pad with no caps yet give 44100.
    if (caps && gst_audio_info_from_caps(&info, caps) && (info.rate == 24000 || info.rate == 48000))
        rate = 48000;
    if (caps)
        gst_caps_unref(caps);
    return rate;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
