/*
 * Opens VLC's "ffmpeg" encoder module for one audio configuration and turns raw GStreamer buffers
 * into encoded ones. The constructor fills in the input and output formats and loads the module;
 * if that fails the object still exists without an encoder, and then reports an unknown input
 * format, plain table caps and null output. Each input travels in a VLC block: bytes and times are
 * copied in, channels are put in VLC's order, and what the module returns is copied out. A running
 * sample count links the calls, because the module may take several inputs before it gives output.
 */
#include "AudioEncoderImpl.h"

#include "AudioUtil.h"
#include "ConsoleFilters.h"
#include "Log.h"
#include "Structures_3_0.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace VLC {

template <class S>
AudioEncoder* AudioEncoderImpl<S>::newForConfig(const Config& config, libvlc_instance_t* instance)
{
    // A module that won't open does not throw: that gives an object whose input format is
    // GST_AUDIO_FORMAT_UNKNOWN. Only a Poco exception from construction ends as null.
    try
    {
        return new AudioEncoderImpl(config, S::internalObject(instance));
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_WARNING("Exception during encoder initialization: %s", exception.displayText().c_str());
        return nullptr;
    }
}

template <class S>
AudioEncoderImpl<S>::AudioEncoderImpl(const Config& config, vlc_object_t* parent)
    : _methods(), _parent(parent), _encoder(nullptr), _config(config), _pendingSamples(0)
{
    // Registered ahead of the early returns, so the destructor's unregistration has its match
    // however far the body gets.
    registerAudioEncoderConsolePostprocessCallback();
    if (!_parent || !_config.entry)
        return;
    _encoder = static_cast<encoder_t*>(_methods.vlc_object_create(_parent, S::ENCODER_SIZE));
    if (!_encoder)
        return;
    _encoder->obj.object_type = "encoder";
    const unsigned channels = unsigned(GST_AUDIO_INFO_CHANNELS(&_config.format));
    const unsigned rate = unsigned(GST_AUDIO_INFO_RATE(&_config.format));
    _methods.es_format_Init(&_encoder->fmt_in, AUDIO_ES, VLC_FOURCC('s', '1', '6', 'l'));
    _encoder->fmt_in.audio.i_channels = guint8(channels);
    _encoder->fmt_in.audio.i_rate = rate;
    _methods.es_format_Init(&_encoder->fmt_out, AUDIO_ES, _config.entry->vlcCodec);
    _encoder->fmt_out.i_bitrate = unsigned(_config.bitrate);
    _encoder->fmt_out.audio.i_channels = guint8(channels);
    _encoder->fmt_out.audio.i_rate = rate;
    // The formats must be filled in by now, since the module reads them as it opens. The last
    // argument makes the name strict, so no other encoder module is tried.
    _encoder->p_module = _methods.module_need(VLC_OBJECT(_encoder), S::ENCODER, "ffmpeg", true);
    if (!_encoder->p_module)
    {
        _methods.es_format_Clean(&_encoder->fmt_in);
        _methods.es_format_Clean(&_encoder->fmt_out);
        _methods.vlc_object_release(VLC_OBJECT(_encoder));
        _encoder = nullptr;
    }
}

template <class S>
AudioEncoderImpl<S>::~AudioEncoderImpl()
{
    try
    {
        if (_encoder)
        {
            // The module closes first, while the formats and the object it works on still exist.
            _methods.module_unneed(VLC_OBJECT(_encoder), _encoder->p_module);
            _methods.es_format_Clean(&_encoder->fmt_in);
            _methods.es_format_Clean(&_encoder->fmt_out);
            _methods.vlc_object_release(VLC_OBJECT(_encoder));
            _encoder = nullptr;
        }
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("~AudioEncoderImpl: %s", exception.displayText().c_str());
    }
    // Outside the try block, so that it also runs after a failed teardown.
    unregisterAudioEncoderConsolePostprocessCallback();
}

template <class S>
GstAudioFormat AudioEncoderImpl<S>::getInputFormat()
{
    // Read back from the encoder instead of assuming s16l, since a module may change fmt_in as it
    // opens.
    return _encoder ? AudioUtil::getAudioFormatFromCodec(_encoder->fmt_in.i_codec) : GST_AUDIO_FORMAT_UNKNOWN;
}

template <class S>
GstCaps* AudioEncoderImpl<S>::getOutputFormat()
{
    // The entry's caps are shared, so the fields are set on a copy, which the caller owns.
    GstCaps* caps = gst_caps_copy(_config.entry->caps);
    if (!_encoder)
        return caps;
    if (_encoder->fmt_out.i_extra > 0)
    {
        GstBuffer* codecData = gst_buffer_new_memdup(_encoder->fmt_out.p_extra, _encoder->fmt_out.i_extra);
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        gst_buffer_unref(codecData);
    }
    gst_caps_set_simple(caps, "channels", G_TYPE_INT, gint(_encoder->fmt_out.audio.i_channels), "rate", G_TYPE_INT,
                        gint(_encoder->fmt_out.audio.i_rate), nullptr);
    return caps;
}

template <class S>
GstBuffer* AudioEncoderImpl<S>::encodeFrame(GstBuffer* buffer, gint32& samples)
{
    if (!buffer || !_encoder)
        return nullptr;
    const gsize size = gst_buffer_get_size(buffer);
    block_t* block = _methods.block_Alloc(size);
    if (!block)
        return nullptr;
    gst_buffer_extract(buffer, 0, block->p_buffer, size);
    // GStreamer counts in nanoseconds and VLC in microseconds: 1500000000 becomes 1500000. An
    // invalid time leaves the block's field as block_Alloc set it.
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        block->i_pts = gint64(GST_BUFFER_PTS(buffer) / 1000);
    if (GST_BUFFER_DTS_IS_VALID(buffer))
        block->i_dts = gint64(GST_BUFFER_DTS(buffer) / 1000);
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        block->i_length = gint64(GST_BUFFER_DURATION(buffer) / 1000);

    const guint channels = guint(GST_AUDIO_INFO_CHANNELS(&_config.format));
    const guint width = guint(GST_AUDIO_INFO_WIDTH(&_config.format)) / 8;
    // Samples are counted per channel: 4608 bytes of 16-bit stereo give 4608 / 2 / 2 = 1152.
    block->i_nb_samples = channels && width ? unsigned(size / channels / width) : 0;
    _pendingSamples += gint32(block->i_nb_samples);

    // VLC takes its own channel order.
    const std::vector<GstAudioChannelPosition> target =
        AudioUtil::channelConfigurationFromVLC(AudioUtil::channelMaskForCount(gint32(channels)), gint32(channels));
    const std::vector<GstAudioChannelPosition> from = AudioUtil::getValidChannelConfiguration(target);
    // With six channels GStreamer's order is left, right, centre, LFE, rear left, rear right,
    // while VLC's has the rear pair before centre and LFE. A count without a layout gives an empty
    // target and the samples stay as they are.
    if (target.size() == channels && channels > 0)
        gst_audio_reorder_channels(block->p_buffer, block->i_buffer, getInputFormat(), gint(channels), from.data(),
                                   target.data());

    GstBuffer* output = nullptr;
    block_t* encoded = _encoder->pf_encode_audio(_encoder, block);
    if (encoded)
    {
        output = gst_buffer_new_memdup(encoded->p_buffer, encoded->i_buffer);
        // If two inputs of 1152 samples went in before this output, samples becomes 2304. Without
        // output it is left untouched and the count carries over to the next call.
        samples = _pendingSamples;
        _pendingSamples = 0;
        // Only the first block is handed on; the rest of the chain is freed with it.
        while (encoded)
        {
            block_t* next = encoded->p_next;
            encoded->pf_release(encoded);
            encoded = next;
        }
    }
    // The input block stays ours after the encode call, so it is released whether or not there was
    // output.
    block->pf_release(block);
    return output;
}

template class AudioEncoderImpl<Structures_3_0>;

} // namespace VLC
} // namespace Vantrell
