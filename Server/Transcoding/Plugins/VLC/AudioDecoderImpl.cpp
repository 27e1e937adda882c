/*
 * Decodes compressed audio with a VLC decoder module, followed by a VLC converter when the decoder
 * only passes its input through. The constructor tries modules for the caps, and isValid() tells
 * whether one was kept. decodeBuffer() wraps each buffer in a VLC block and runs decode(), during
 * which the module hands its output to _queueAudio(), which collects it in _queued. The blocks are
 * then converted where needed and joined into one byte array, in the channel order that
 * getAudioInfo() reports. flush() discards what the decoder holds and restarts the count of AAC
 * outputs to drop.
 */
#include "AudioDecoderImpl.h"

#include "AudioUtil.h"
#include "DecoderMap.h"
#include "DecoderUtil.h"
#include "Log.h"
#include "Structures_3_0.h"

#include <Poco/Exception.h>

#include <cstdlib>
#include <cstring>

namespace Vantrell {
namespace VLC {

namespace {

const guint32 FLOAT_SAMPLES = VLC_FOURCC('f', '3', '2', 'l');
const guint32 AAC = VLC_FOURCC('m', 'p', '4', 'a');

// A missing field, or one that is not an int, reads as 0, so callers can't tell it from a real 0.
gint intField(const GstStructure* structure, const char* name)
{
    gint value = 0;
    return gst_structure_get_int(structure, name, &value) ? value : 0;
}

// A template because it fills the input format of both the decoder and the converter. The block
// size comes from "block_align", and from "leaf_size" when the first is missing or 0.
template <class Format>
void fillAudioFormat(Format& format, const GstStructure* structure)
{
    format.audio.i_rate = unsigned(intField(structure, "rate"));
    format.audio.i_channels = guint8(intField(structure, "channels"));
    format.i_bitrate = unsigned(intField(structure, "bitrate"));
    gint blockAlign = intField(structure, "block_align");
    if (blockAlign == 0)
        blockAlign = intField(structure, "leaf_size");
    format.audio.i_blockalign = unsigned(blockAlign);
    format.audio.i_bitspersample = unsigned(intField(structure, "depth"));
}

} // namespace

// Keeps Poco exceptions from reaching the caller and returns null for them. A non-null object may
// still have no decoder, so isValid() has to be asked as well.
template <class S>
AudioDecoder* AudioDecoderImpl<S>::newForCaps(GstCaps* caps, libvlc_instance_t* instance)
{
    try
    {
        return new AudioDecoderImpl(caps, S::internalObject(instance));
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_WARNING("Exception during decoder initialization: %s", exception.displayText().c_str());
        return nullptr;
    }
}

template <class S>
AudioDecoderImpl<S>::AudioDecoderImpl(GstCaps* caps, vlc_object_t* parent)
    : _caps(nullptr), _methods(), _parent(parent), _owner(this), _decoder(nullptr), _converter(nullptr), _skipCount(0)
{
    // Copied once the entry points are had: a throwing member leaves nothing to free here.
    _caps = gst_caps_copy(caps);
    // openDecoder() and openConverter() use the map entry without testing it, so this check has to
    // come before either is called.
    const DecoderMap::Entry* entry = DecoderMap::instance().entryForCaps(_caps);
    if (!entry || !_parent)
        return;
    if (!openDecoder(entry->moduleName.empty() ? nullptr : entry->moduleName.c_str()))
        return;
    // Equal input and output codecs mean that the module decoded nothing. It is kept only if a
    // converter to float can be opened behind it.
    if (_decoder->fmt_out.i_codec == _decoder->fmt_in.i_codec && !openConverter())
    {
        // VLC's S/PDIF module takes AC-3, DTS and the like first and only passes them through;
        // with no converter to float its FFmpeg module decodes them.
        releaseDecoder();
        // FFmpeg is tried only if it was not the module just released. If it also passes its input
        // through and no converter opens, the object ends up without a decoder and isValid()
        // returns false.
        if (entry->moduleName != "ffmpeg" && openDecoder("ffmpeg") &&
            _decoder->fmt_out.i_codec == _decoder->fmt_in.i_codec && !openConverter())
            releaseDecoder();
    }
    if (_decoder)
        resetSkipCount();
}

template <class S>
AudioDecoderImpl<S>::~AudioDecoderImpl()
{
    gst_caps_unref(_caps);
    _caps = nullptr;
    try
    {
        releaseDecoder();
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("~AudioDecoderImpl: %s", exception.displayText().c_str());
    }
}

// Creates the decoder object and loads a module into it. On failure it undoes its own work and
// leaves _decoder null, so releaseDecoder() meets only decoders that have a module.
template <class S>
bool AudioDecoderImpl<S>::openDecoder(const char* moduleName)
{
    const DecoderMap::Entry* entry = DecoderMap::instance().entryForCaps(_caps);
    const GstStructure* structure = gst_caps_get_structure(_caps, 0);
    _decoder = static_cast<decoder_t*>(_methods.vlc_object_create(_parent, S::DECODER_SIZE));
    if (!_decoder)
        return false;
    _decoder->obj.object_type = "decoder";
    _owner.attach(_decoder);
    _methods.es_format_Init(&_decoder->fmt_in, AUDIO_ES, entry->vlcCodec);
    fillAudioFormat(_decoder->fmt_in, structure);
    _methods.es_format_Clean(&_decoder->fmt_out);
    const std::vector<guint8> extra = DecoderUtil::extraData(structure);
    if (!extra.empty())
    {
        // The extra data is copied into malloc memory because the decoder's format owns it and it
        // is given back with free(), while the vector ends with this function.
        _decoder->fmt_in.p_extra = std::malloc(extra.size());
        std::memcpy(_decoder->fmt_in.p_extra, extra.data(), extra.size());
        _decoder->fmt_in.i_extra = extra.size();
    }
    // The callbacks and the owner are in place before module_need(), since that call already runs
    // the module's opening code on this decoder.
    _decoder->pf_aout_format_update = &AudioDecoderImpl::_aoutFormatUpdate;
    _decoder->pf_queue_audio = &AudioDecoderImpl::_queueAudio;
    // The last argument makes the name strict: if the named module refuses, VLC does not fall back
    // to another one. A null name lets VLC choose.
    _decoder->p_module = _methods.module_need(VLC_OBJECT(_decoder), S::AUDIO_DECODER, moduleName, true);
    if (!_decoder->p_module)
    {
        std::free(_decoder->fmt_in.p_extra);
        _decoder->fmt_in.p_extra = nullptr;
        _decoder->fmt_in.i_extra = 0;
        _methods.vlc_object_release(VLC_OBJECT(_decoder));
        _decoder = nullptr;
        return false;
    }
    return true;
}

template <class S>
bool AudioDecoderImpl<S>::openConverter()
{
    const DecoderMap::Entry* entry = DecoderMap::instance().entryForCaps(_caps);
    _converter = static_cast<filter_t*>(_methods.vlc_object_create(_parent, S::FILTER_SIZE));
    if (!_converter)
        return false;
    _converter->obj.object_type = "audio filter";
    _converter->owner.sys = this;
    _methods.es_format_Init(&_converter->fmt_in, AUDIO_ES, entry->vlcCodec);
    fillAudioFormat(_converter->fmt_in, gst_caps_get_structure(_caps, 0));
    _converter->fmt_in.audio.i_format = _converter->fmt_in.i_codec;
    // The channel layout is derived from the count alone. The output gets the same mask, count and
    // rate as the input, so the converter is asked to change only the sample format.
    const guint32 mask = AudioUtil::channelMaskForCount(_converter->fmt_in.audio.i_channels);
    _converter->fmt_in.audio.i_physical_channels = mask;
    _methods.es_format_Clean(&_converter->fmt_out);
    _methods.es_format_Init(&_converter->fmt_out, AUDIO_ES, FLOAT_SAMPLES);
    _converter->fmt_out.audio.i_format = FLOAT_SAMPLES;
    _converter->fmt_out.audio.i_bitspersample = 32;
    _converter->fmt_out.audio.i_rate = _converter->fmt_in.audio.i_rate;
    _converter->fmt_out.audio.i_channels = _converter->fmt_in.audio.i_channels;
    _converter->fmt_out.audio.i_physical_channels = mask;
    _converter->p_module = _methods.module_need(VLC_OBJECT(_converter), "audio filter", "", false);
    // Modules can offer the conversion under either of two capabilities, so the second is asked
    // for when the first finds none.
    if (!_converter->p_module)
        _converter->p_module = _methods.module_need(VLC_OBJECT(_converter), "audio converter", "", false);
    if (!_converter->p_module)
    {
        _methods.vlc_object_release(VLC_OBJECT(_converter));
        _converter = nullptr;
        return false;
    }
    return true;
}

// Can be called with nothing open and more than once, because each pointer is cleared after its
// release. Each module is unloaded before its object is released, as it still works on that
// object.
template <class S>
void AudioDecoderImpl<S>::releaseDecoder()
{
    if (_decoder)
    {
        std::free(_decoder->fmt_in.p_extra);
        // Cleared so that es_format_Clean() below does not free the same memory a second time.
        _decoder->fmt_in.p_extra = nullptr;
        _decoder->fmt_in.i_extra = 0;
        _methods.module_unneed(VLC_OBJECT(_decoder), _decoder->p_module);
        DecoderOwner<S>::dropDescription(_decoder, _methods.vlc_meta_Delete);
        _methods.es_format_Clean(&_decoder->fmt_in);
        _methods.es_format_Clean(&_decoder->fmt_out);
        _methods.vlc_object_release(VLC_OBJECT(_decoder));
        _decoder = nullptr;
    }
    if (_converter)
    {
        _methods.module_unneed(VLC_OBJECT(_converter), _converter->p_module);
        _methods.es_format_Clean(&_converter->fmt_in);
        _methods.es_format_Clean(&_converter->fmt_out);
        _methods.vlc_object_release(VLC_OBJECT(_converter));
        _converter = nullptr;
    }
}

// Tells whether the loaded module is FFmpeg by the name it reports, ignoring case. The name in the
// map is not enough, since it may be empty or the constructor may have switched modules.
template <class S>
bool AudioDecoderImpl<S>::holdsInputBack()
{
    const char* name = _methods.module_get_name(_decoder->p_module, false);
    return name && g_ascii_strcasecmp(name, "ffmpeg") == 0;
}

// For AAC the next two outputs that contain bytes are dropped, after opening and again after each
// flush. Other codecs keep the count at 0.
template <class S>
void AudioDecoderImpl<S>::resetSkipCount()
{
    const DecoderMap::Entry* entry = DecoderMap::instance().entryForCaps(_caps);
    if (entry && entry->vlcCodec == AAC)
        _skipCount = 2;
}

// Sends one block in and returns what came out. The module calls _queueAudio() while pf_decode
// runs, so the queue is emptied before and swapped out after. The decoder takes over the input
// block, and the caller must release each returned one. A null block drains.
template <class S>
std::vector<typename S::block_t*> AudioDecoderImpl<S>::decode(block_t* block)
{
    _queued.clear();
    _decoder->pf_decode(_decoder, block);
    DecoderOwner<S>::dropDescription(_decoder, _methods.vlc_meta_Delete);
    std::vector<block_t*> output;
    output.swap(_queued);
    return output;
}

// The module calls this when its output format is known; gaps are filled so that sizes can be
// worked out. 16-bit stereo gives 16 / 8 * 2 = 4 bytes per frame. With an unknown sample width the
// frame size stays as the module left it.
template <class S>
int AudioDecoderImpl<S>::_aoutFormatUpdate(decoder_t* decoder)
{
    auto& audio = decoder->fmt_out.audio;
    if (audio.i_format == 0)
        audio.i_format = decoder->fmt_out.i_codec;
    if (audio.i_bitspersample == 0)
    {
        const GstAudioFormat format = AudioUtil::getAudioFormatFromCodec(audio.i_format);
        audio.i_bitspersample = format == GST_AUDIO_FORMAT_UNKNOWN ? 0 : GST_AUDIO_FORMAT_INFO_WIDTH(gst_audio_format_get_info(format));
    }
    if (audio.i_bitspersample != 0)
        audio.i_bytes_per_frame = audio.i_bitspersample / 8 * audio.i_channels;
    if (audio.i_frame_length == 0)
        audio.i_frame_length = 1;
    return 0;
}

template <class S>
int AudioDecoderImpl<S>::_queueAudio(decoder_t* decoder, block_t* block)
{
    // VLC passes only the decoder, so the way back to this object goes through the owner attached
    // in openDecoder().
    static_cast<AudioDecoderImpl*>(DecoderOwner<S>::bridge(decoder))->_queued.push_back(block);
    return 0;
}

template <class S>
GByteArray* AudioDecoderImpl<S>::decodeBuffer(GstBuffer* buffer)
{
    if (!_decoder)
    {
        VLC_LOG_ERROR("Can't decode buffer with uninitialized decoder");
        return nullptr;
    }
    GByteArray* bytes = nullptr;
    try
    {
        block_t* block = nullptr;
        if (buffer)
        {
            const gsize size = gst_buffer_get_size(buffer);
            block = _methods.block_Alloc(size);
            if (!block)
                throw Poco::OutOfMemoryException("block_Alloc");
            gst_buffer_extract(buffer, 0, block->p_buffer, size);
            block->i_pts = DecoderUtil::audioPtsToVlc(GST_BUFFER_PTS(buffer));
            // GStreamer counts nanoseconds and VLC microseconds: 40,000,000 becomes 40,000. Times
            // that are not valid are not copied.
            if (GST_BUFFER_DTS_IS_VALID(buffer))
                block->i_dts = gint64(GST_BUFFER_DTS(buffer) / 1000);
            if (GST_BUFFER_DURATION_IS_VALID(buffer))
                block->i_length = gint64(GST_BUFFER_DURATION(buffer) / 1000);
        }

        bytes = g_byte_array_new();
        guint32 codec = 0;
        guint32 mask = 0;
        gint channels = 0;
        std::vector<block_t*> decoded = decode(block);
        // After a drain the module takes new data only once flushed.
        if (!block && _decoder->pf_flush)
            _decoder->pf_flush(_decoder);
        for (block_t* out : decoded)
        {
            const es_format_t* format = _converter ? &_converter->fmt_out : &_decoder->fmt_out;
            codec = format->i_codec;
            mask = format->audio.i_physical_channels;
            channels = format->audio.i_channels;
            if (_converter)
            {
                // The filter takes over the block it is given, so a null result means no output
                // and nothing left to release.
                out = _converter->pf_audio_filter(_converter, out);
                if (!out)
                    continue;
                format = &_converter->fmt_out;
                codec = format->i_codec;
                mask = format->audio.i_physical_channels;
                channels = format->audio.i_channels;
                const GstAudioFormat gstFormat = AudioUtil::getAudioFormatFromCodec(codec);
                // The buffer can be longer than its samples. 1024 stereo float samples take 1024 *
                // 2 * 32 / 8 = 8192 bytes, and anything beyond that is cut off. An unknown format
                // gives 0 and no trimming.
                const gsize expected = gstFormat == GST_AUDIO_FORMAT_UNKNOWN
                                           ? 0
                                           : gsize(out->i_nb_samples) * channels *
                                                 GST_AUDIO_FORMAT_INFO_WIDTH(gst_audio_format_get_info(gstFormat)) / 8;
                if (expected > 0 && expected < out->i_buffer)
                    out->i_buffer = expected;
            }
            // The bytes are copied, so the block can go back to VLC at once.
            g_byte_array_append(bytes, out->p_buffer, guint(out->i_buffer));
            out->pf_release(out);
        }
        // Only outputs with bytes count: the first lowers 2 to 1, the second 1 to 0, and the third
        // is delivered.
        if (_skipCount > 0 && bytes->len > 0)
        {
            // Dropped: an empty array tells the caller the input was used up.
            --_skipCount;
            g_byte_array_set_size(bytes, 0);
            return bytes;
        }
        if (bytes->len == 0)
        {
            // FFmpeg's decoders hold input back and give it out later (the drain gives the rest);
            // VLC's own ones give nothing for an input that decodes to nothing.
            if (block && holdsInputBack())
            {
                g_byte_array_free(bytes, TRUE);
                return nullptr;
            }
            return bytes;
        }
        const GstAudioFormat gstFormat = AudioUtil::getAudioFormatFromCodec(codec);
        const std::vector<GstAudioChannelPosition> positions = AudioUtil::channelConfigurationFromVLC(mask, channels);
        const std::vector<GstAudioChannelPosition> valid = AudioUtil::getValidChannelConfiguration(positions);
        // Reorders the joined bytes in place from VLC's channel order to GStreamer's, using the
        // format of the last block. With an unknown format or no positions they stay as they are.
        if (gstFormat != GST_AUDIO_FORMAT_UNKNOWN && !positions.empty())
            gst_audio_reorder_channels(bytes->data, bytes->len, gstFormat, gint(positions.size()), positions.data(),
                                       valid.data());
        return bytes;
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("DecodeBuffer: %s", exception.displayText().c_str());
        if (bytes)
            g_byte_array_free(bytes, TRUE);
        return nullptr;
    }
}

template <class S>
bool AudioDecoderImpl<S>::getAudioInfo(GstAudioInfo* info)
{
    if (!_decoder)
    {
        VLC_LOG_ERROR("Decoder not initialized");
        return false;
    }
    try
    {
        // The converter's format counts when there is one, as its output is what decodeBuffer()
        // hands out.
        const es_format_t& format = _converter ? _converter->fmt_out : _decoder->fmt_out;
        const GstAudioFormat gstFormat = AudioUtil::getAudioFormatFromCodec(format.i_codec);
        if (gstFormat == GST_AUDIO_FORMAT_UNKNOWN)
        {
            VLC_LOG_WARNING("getAudioInfo: Unknown audio format");
            return false;
        }
        const std::vector<GstAudioChannelPosition> positions =
            AudioUtil::channelConfigurationFromVLC(format.audio.i_physical_channels, format.audio.i_channels);
        // Reports the reordered positions, the same ones decodeBuffer() sorts the samples into;
        // the two must stay in step or channels would be swapped.
        const std::vector<GstAudioChannelPosition> valid = AudioUtil::getValidChannelConfiguration(positions);
        gst_audio_info_set_format(info, gstFormat, gint(_decoder->fmt_out.audio.i_rate), gint(valid.size()),
                                  valid.empty() ? nullptr : valid.data());
        return true;
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("GetAudioInfo: %s", exception.displayText().c_str());
        return false;
    }
}

template <class S>
void AudioDecoderImpl<S>::flush()
{
    if (_decoder)
    {
        if (_decoder->pf_flush)
        {
            _decoder->pf_flush(_decoder);
        }
        else if (block_t* block = _methods.block_Alloc(0))
        {
            // A module without a flush entry gets an empty block marked as a discontinuity
            // instead. Whatever it gives out belongs to the old position and is released unused.
            block->i_flags = BLOCK_FLAG_DISCONTINUITY;
            for (block_t* out : decode(block))
                out->pf_release(out);
        }
    }
    resetSkipCount();
}

template <class S>
bool AudioDecoderImpl<S>::matchesCaps(GstCaps* caps)
{
    // Compares with the copy made in the constructor, so changes to the caller's caps after that
    // do not affect the answer.
    return _caps && gst_caps_is_equal(_caps, caps);
}

template <class S>
bool AudioDecoderImpl<S>::isValid()
{
    return _decoder != nullptr;
}

// The member definitions live in this .cpp, so other sources can link only to what is instantiated
// here. Another set of VLC structures needs its own line.
template class AudioDecoderImpl<Structures_3_0>;

} // namespace VLC
} // namespace Vantrell
