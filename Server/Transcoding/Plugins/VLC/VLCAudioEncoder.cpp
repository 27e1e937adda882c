// vlcaudioencoder_*: encodes AAC and AC-3 with VLC's "ffmpeg" encoder module. The element offers
// exactly the sample format VLC's encoder asks for, found once per VLC instance by a probe
// encoder; without VLC no element is made, so callers fall back to another encoder.
#include "VLCAudioEncoder.h"

#include "AudioUtil.h"

namespace Vantrell {
namespace VLC {

namespace {

enum
{
    // GObject reserves property id 0, so real ids start at 1.
    PROP_0,
    PROP_BITRATE
};

const gint DEFAULT_BITRATE = 128000;

GstAudioEncoderClass* parentClass()
{
    return static_cast<GstAudioEncoderClass*>(g_type_class_peek(GST_TYPE_AUDIO_ENCODER));
}

// Gives the class of the object's actual type, so each encoder type sees its own map entry and
// input format.
VLCAudioEncoderClass* classOf(gpointer self)
{
    return reinterpret_cast<VLCAudioEncoderClass*>(G_OBJECT_GET_CLASS(self));
}

// Makes sure the class knows its input format before an object exists, since getcaps builds its
// answer from it. Each successful getInstance() is matched by one scheduleRelease() on the way
// out, in the failure path as well.
GObject* vlc_audio_encoder_constructor(GType type, guint count, GObjectConstructParam* parameters)
{
    Instance* instance = Instance::getInstance();
    if (!instance)
        return nullptr;
    VLCAudioEncoderClass* klass = static_cast<VLCAudioEncoderClass*>(g_type_class_peek(type));
    // The probe runs for the first element of this type and again when the VLC instance differs
    // from the remembered one; other constructions reuse the stored format.
    if (klass->formatInstance != instance)
    {
        AudioEncoder::Config probe;
        gst_audio_info_init(&probe.format);
        gst_audio_info_set_format(&probe.format, GST_AUDIO_FORMAT_S16LE, 44100, 2, nullptr);
        probe.entry = klass->entry;
        probe.bitrate = 96000;
        AudioEncoder* encoder = instance->newAudioEncoderForConfig(probe);
        if (!encoder)
        {
            Instance::scheduleRelease();
            return nullptr;
        }
        // Stored only after a successful probe, so a failed one is tried again at the next
        // construction.
        klass->inputFormat = encoder->getInputFormat();
        klass->formatInstance = instance;
        delete encoder;
    }
    Instance::scheduleRelease();
    return G_OBJECT_CLASS(parentClass())->constructor(type, count, parameters);
}

void vlc_audio_encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(object);
    switch (id)
    {
    case PROP_BITRATE:
        // Only stored here; it reaches VLC when set_format next opens an encoder.
        self->bitrate = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
}

void vlc_audio_encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(object);
    switch (id)
    {
    case PROP_BITRATE:
        g_value_set_int(value, self->bitrate);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
}

// The channel counts the output caps allow; 1 and 2 when they name none.
std::vector<gint> channelCounts(const GstCaps* caps)
{
    std::vector<gint> counts;
    // Only the first structure is looked at, so the caps must contain at least one.
    const GValue* channels = gst_structure_get_value(gst_caps_get_structure(caps, 0), "channels");
    if (channels && G_VALUE_HOLDS_INT(channels))
    {
        counts.push_back(g_value_get_int(channels));
    }
    else if (channels && GST_VALUE_HOLDS_LIST(channels))
    {
        for (guint i = 0; i < gst_value_list_get_size(channels); ++i)
        {
            const GValue* item = gst_value_list_get_value(channels, i);
            // List items that aren't plain integers, such as nested ranges, are skipped.
            if (G_VALUE_HOLDS_INT(item))
                counts.push_back(g_value_get_int(item));
        }
    }
    else if (channels && GST_VALUE_HOLDS_INT_RANGE(channels))
    {
        // The lower bound of 1 guarantees that the loop advances. A range of 1 to 6 with step 2
        // gives 1, 3 and 5.
        const gint step = std::max(1, gst_value_get_int_range_step(channels));
        for (gint c = gst_value_get_int_range_min(channels); c <= gst_value_get_int_range_max(channels); c += step)
            counts.push_back(c);
    }
    if (counts.empty())
        counts = {1, 2};
    return counts;
}

GstCaps* vlc_audio_encoder_getcaps(GstAudioEncoder* encoder, GstCaps*)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(encoder);
    // The element keeps one reference to the cached caps and each caller gets its own. The cache
    // lasts until stop.
    if (self->sinkCaps)
        return gst_caps_ref(self->sinkCaps);
    VLCAudioEncoderClass* klass = classOf(self);
    GstCaps* caps = gst_caps_new_empty();
    const char* format = gst_audio_format_to_string(klass->inputFormat);
    for (gint c : channelCounts(klass->entry->caps))
    {
        GstStructure* structure = gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, format, "layout",
                                                    G_TYPE_STRING, "interleaved", "channels", G_TYPE_INT, c, nullptr);
        // Mono has no channel layout to describe, so it goes without a channel mask.
        if (c < 2)
        {
            gst_caps_append_structure(caps, structure);
            continue;
        }
        const std::vector<GstAudioChannelPosition> positions =
            AudioUtil::channelConfigurationFromVLC(AudioUtil::channelMaskForCount(c), c);
        guint64 mask = 0;
        gst_audio_channel_positions_to_mask(positions.data(), gint(positions.size()), FALSE, &mask);
        gst_structure_set(structure, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
        // Appending takes ownership of the structure, so a copy goes in and the original stays
        // available for the variant, or is freed below when there is none.
        gst_caps_append_structure(caps, gst_structure_copy(structure));
        // The same layout with side channels where it has rear ones: sources name 5.1 both ways.
        guint64 variant = mask;
        const guint64 sideLeft = guint64(1) << GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
        const guint64 sideRight = guint64(1) << GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
        // Side bits are replaced by rear bits. A 5.1 mask of 0xC0F has front left, front right,
        // centre and LFE in bits 0 to 3 and the sides in bits 10 and 11; moving those to bits 4
        // and 5 gives 0x3F, so both masks are offered.
        if (variant & sideLeft)
            variant = (variant & ~sideLeft) | (guint64(1) << GST_AUDIO_CHANNEL_POSITION_REAR_LEFT);
        if (variant & sideRight)
            variant = (variant & ~sideRight) | (guint64(1) << GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT);
        if (variant != mask)
        {
            gst_structure_set(structure, "channel-mask", GST_TYPE_BITMASK, variant, nullptr);
            gst_caps_append_structure(caps, structure);
        }
        else
        {
            gst_structure_free(structure);
        }
    }
    self->sinkCaps = caps;
    return gst_caps_ref(caps);
}

// Also called by set_format before reopening and by finalize, so it has to work when nothing is
// open. The encoder is deleted before the instance it came from is given back.
gboolean vlc_audio_encoder_stop(GstAudioEncoder* encoder)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(encoder);
    delete self->encoder;
    self->encoder = nullptr;
    if (self->instance)
    {
        Instance::scheduleRelease();
        self->instance = nullptr;
    }
    // Zero matches no real format, so the next set_format opens a new encoder.
    self->rate = 0;
    self->channels = 0;
    if (self->sinkCaps)
    {
        gst_caps_unref(self->sinkCaps);
        self->sinkCaps = nullptr;
    }
    return TRUE;
}

gboolean vlc_audio_encoder_set_format(GstAudioEncoder* encoder, GstAudioInfo* info)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(encoder);
    VLCAudioEncoderClass* klass = classOf(self);
    // Equal minimum and maximum with one frame per call make the base class hand over exactly
    // frameSize samples at a time, apart from a shorter rest when draining. This precedes the
    // early return, so it applies even when the open encoder is kept. A frameSize of -1 sets no
    // limits.
    if (klass->entry->frameSize != -1)
    {
        gst_audio_encoder_set_frame_samples_min(encoder, klass->entry->frameSize);
        gst_audio_encoder_set_frame_samples_max(encoder, klass->entry->frameSize);
        gst_audio_encoder_set_frame_max(encoder, 1);
    }
    if (GST_AUDIO_INFO_RATE(info) == self->rate && GST_AUDIO_INFO_CHANNELS(info) == self->channels)
        return TRUE;
    // Closes the previous encoder and clears rate and channels, so if opening fails below, the
    // same format isn't mistaken for one already open.
    vlc_audio_encoder_stop(encoder);
    self->instance = Instance::getInstance();
    if (!self->instance)
        return FALSE;
    AudioEncoder::Config config;
    config.format = *info;
    config.entry = klass->entry;
    config.bitrate = self->bitrate;
    self->encoder = self->instance->newAudioEncoderForConfig(config);
    if (!self->encoder)
    {
        // stop() gives an instance back only while self->instance is set, so the pointer is
        // cleared along with the release to avoid a second one.
        Instance::scheduleRelease();
        self->instance = nullptr;
        return FALSE;
    }
    self->rate = GST_AUDIO_INFO_RATE(info);
    self->channels = GST_AUDIO_INFO_CHANNELS(info);
    return TRUE;
}

GstFlowReturn vlc_audio_encoder_handle_frame(GstAudioEncoder* encoder, GstBuffer* buffer)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(encoder);
    if (!self->encoder)
        return GST_FLOW_OK;
    // Filled in by encodeFrame and passed to finish_frame, which uses it to match the output to
    // that many input samples. When no output comes, the input stays pending in the base class
    // until a later packet accounts for it.
    gint32 samples = 0;
    GstBuffer* output = self->encoder->encodeFrame(buffer, samples);
    if (!output)
        return GST_FLOW_OK;
    if (!self->outputFormatSet)
    {
        // The caps have to be set before the first finish_frame. The base class keeps its own
        // reference, so this one is released.
        GstCaps* caps = self->encoder->getOutputFormat();
        gst_audio_encoder_set_output_format(encoder, caps);
        gst_caps_unref(caps);
        self->outputFormatSet = TRUE;
    }
    return gst_audio_encoder_finish_frame(encoder, output, samples);
}

void vlc_audio_encoder_flush(GstAudioEncoder*) {}

void vlc_audio_encoder_finalize(GObject* object)
{
    VLCAudioEncoder* self = reinterpret_cast<VLCAudioEncoder*>(object);
    // An element that was asked for its caps but never started still holds the cached caps, which
    // are released here.
    vlc_audio_encoder_stop(GST_AUDIO_ENCODER(self));
    G_OBJECT_CLASS(parentClass())->finalize(object);
}

} // namespace

void audio_encoder_class_init(gpointer klass, gpointer classData)
{
    VLCAudioEncoderClass* encoderClass = static_cast<VLCAudioEncoderClass*>(klass);
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const EncoderMap::Entry* entry = static_cast<const EncoderMap::Entry*>(classData);
    encoderClass->entry = entry;
    // Null equals no live instance, so the first construction runs the probe.
    encoderClass->formatInstance = nullptr;
    encoderClass->inputFormat = GST_AUDIO_FORMAT_UNKNOWN;

    gst_element_class_set_static_metadata(elementClass, "VLCAudioEncoder", "Codec/Encoder/Audio",
                                          "Encode Audio using VLC", "Pelloro developers");
    GstCaps* raw = gst_caps_new_empty_simple("audio/x-raw");
    // The template admits any raw audio; getcaps narrows it to the probed sample format and the
    // channel counts of the entry.
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(elementClass,
                                       gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, entry->caps));
    objectClass->constructor = vlc_audio_encoder_constructor;
    objectClass->set_property = vlc_audio_encoder_set_property;
    objectClass->get_property = vlc_audio_encoder_get_property;
    objectClass->finalize = vlc_audio_encoder_finalize;
    // Installed after set_property and get_property are in place, because GObject refuses a
    // readable or writable property without its accessor. As a construct property, it writes the
    // default of 128000 into each new element unless the creator gives another value.
    g_object_class_install_property(
        objectClass, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate (bps)", "Average Bitrate (ABR) in bits/sec", 8000, 1536000,
                         DEFAULT_BITRATE,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    encoderClass->parent.getcaps = vlc_audio_encoder_getcaps;
    encoderClass->parent.set_format = vlc_audio_encoder_set_format;
    encoderClass->parent.handle_frame = vlc_audio_encoder_handle_frame;
    encoderClass->parent.stop = vlc_audio_encoder_stop;
    encoderClass->parent.flush = vlc_audio_encoder_flush;
}

// Nothing to set: GObject clears instance memory, so the pointers, rate and channels start as
// zero, and the bitrate arrives through the construct property.
void audio_encoder_init(GTypeInstance*, gpointer) {}

} // namespace VLC
} // namespace Vantrell
