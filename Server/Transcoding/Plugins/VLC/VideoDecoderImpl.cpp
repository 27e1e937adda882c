/*
 * Turns compressed frames into finished GStreamer frames by driving a VLC decoder module directly.
 * The constructor describes the stream to VLC and opens the module; decodeFrame then wraps input
 * in a VLC block, and decode collects the pictures that the module hands to _queueVideo. Each
 * picture is copied into an output buffer and paired with a pending frame of the element, and
 * RealVideo frames pass through a further step that repairs their time stamps. The module draws
 * its pictures from a small pool, which has its own mutex because VLC's threads may ask for them.
 * A seek must go through flush, which forgets the held-back frame and the time stamp history.
 */
#include "VideoDecoderImpl.h"

#include "DecoderMap.h"
#include "DecoderUtil.h"
#include "Log.h"
#include "Structures_3_0.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Vantrell {
namespace VLC {

namespace {

// RealVideo is singled out because its frames are matched and time-stamped differently in
// frameForPicture and decodeFrame.
bool isRealVideo(guint32 codec)
{
    return codec == VLC_FOURCC('R', 'V', '1', '0') || codec == VLC_FOURCC('R', 'V', '2', '0') ||
           codec == VLC_FOURCC('R', 'V', '3', '0') || codec == VLC_FOURCC('R', 'V', '4', '0');
}

// Compares pointers: two references to one frame count as the same frame.
bool contains(const std::vector<GstVideoCodecFrame*>& frames, const GstVideoCodecFrame* frame)
{
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

} // namespace

// If a member's constructor throws, the VideoDecoder base is already built, and its destructor
// deletes the delegate; the caller must not delete it again. When VLC merely has no module for the
// caps, an object is still returned and isValid() says false.
template <class S>
VideoDecoder* VideoDecoderImpl<S>::newForCaps(GstCaps* caps, Delegate* delegate, libvlc_instance_t* instance)
{
    try
    {
        return new VideoDecoderImpl(caps, delegate, S::internalObject(instance));
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_WARNING("Exception during decoder initialization: %s", exception.displayText().c_str());
        return nullptr;
    }
}

// Success means a non-null _decoder with an open module. Without a map entry, a parent object, a
// decoder object or a module, _decoder ends up null, and the other methods test for that.
template <class S>
VideoDecoderImpl<S>::VideoDecoderImpl(GstCaps* caps, Delegate* delegate, vlc_object_t* parent)
    : VideoDecoder(delegate), _caps(nullptr), _methods(), _parent(parent), _owner(this), _decoder(nullptr),
      _outputFormatSet(false), _heldBack(nullptr), _realVideo(false), _lastAssigned(GST_CLOCK_TIME_NONE),
      _lastOutput(GST_CLOCK_TIME_NONE), _pool(nullptr), _poolFormat()
{
    // Copied once the entry points are had: a throwing member leaves nothing to free here.
    _caps = gst_caps_copy(caps);
    const DecoderMap::Entry* entry = DecoderMap::instance().entryForCaps(_caps);
    if (!entry || !_parent)
        return;
    _decoder = static_cast<decoder_t*>(_methods.vlc_object_create(_parent, S::DECODER_SIZE));
    if (!_decoder)
        return;
    _decoder->obj.object_type = "decoder";
    // The static callbacks find this object through the decoder, so the link is made before a
    // module can call them.
    _owner.attach(_decoder);
    // Resets the whole format, so it has to come before the fields are filled in.
    _methods.es_format_Init(&_decoder->fmt_in, VIDEO_ES, entry->vlcCodec);
    GstVideoInfo info;
    // Rates stay fractions: caps with 30000/1001 give i_frame_rate 30000 and i_frame_rate_base
    // 1001. If the caps can't be parsed, the fields keep what es_format_Init gave them.
    if (gst_video_info_from_caps(&info, _caps))
    {
        _decoder->fmt_in.video.i_width = unsigned(GST_VIDEO_INFO_WIDTH(&info));
        _decoder->fmt_in.video.i_height = unsigned(GST_VIDEO_INFO_HEIGHT(&info));
        _decoder->fmt_in.video.i_sar_num = unsigned(GST_VIDEO_INFO_PAR_N(&info));
        _decoder->fmt_in.video.i_sar_den = unsigned(GST_VIDEO_INFO_PAR_D(&info));
        _decoder->fmt_in.video.i_frame_rate = unsigned(GST_VIDEO_INFO_FPS_N(&info));
        _decoder->fmt_in.video.i_frame_rate_base = unsigned(GST_VIDEO_INFO_FPS_D(&info));
    }
    const GstStructure* structure = gst_caps_get_structure(_caps, 0);
    gint depth = 0;
    if (gst_structure_get_int(structure, "depth", &depth))
        _decoder->fmt_in.video.i_bits_per_pixel = unsigned(depth);
    // Theora's headers come as stream headers, as Vorbis's do.
    const std::vector<guint8> extra = DecoderUtil::extraData(structure);
    // The codec headers are copied into malloc memory because the format owns p_extra and it is
    // released with free.
    if (!extra.empty())
    {
        _decoder->fmt_in.p_extra = std::malloc(extra.size());
        std::memcpy(_decoder->fmt_in.p_extra, extra.data(), extra.size());
        _decoder->fmt_in.i_extra = extra.size();
    }
    _methods.es_format_Clean(&_decoder->fmt_out);
    // A module may already use these callbacks while it opens, so they are set before module_need.
    _decoder->pf_vout_format_update = &VideoDecoderImpl::_voutFormatUpdate;
    _decoder->pf_vout_buffer_new = &VideoDecoderImpl::_voutBufferNew;
    _decoder->pf_queue_video = &VideoDecoderImpl::_queueVideo;
    // With a module name, the strict flag allows no substitute; a null name lets VLC choose among
    // its modules.
    _decoder->p_module = _methods.module_need(VLC_OBJECT(_decoder), S::VIDEO_DECODER,
                                              entry->moduleName.empty() ? nullptr : entry->moduleName.c_str(), true);
    if (_decoder->p_module)
    {
        _realVideo = isRealVideo(entry->vlcCodec);
    }
    else
    {
        // p_extra is freed here and set to null, so that es_format_Clean can't free it a second
        // time.
        std::free(_decoder->fmt_in.p_extra);
        _decoder->fmt_in.p_extra = nullptr;
        _decoder->fmt_in.i_extra = 0;
        _methods.es_format_Clean(&_decoder->fmt_in);
        _methods.vlc_object_release(VLC_OBJECT(_decoder));
        _decoder = nullptr;
    }
}

// Runs only for a fully constructed object, so _caps is set. The module is closed before the
// formats and the object it uses are released, and the pool goes after that, when the module no
// longer asks for pictures. Exceptions are caught because one leaving a destructor would end the
// process.
template <class S>
VideoDecoderImpl<S>::~VideoDecoderImpl()
{
    gst_caps_unref(_caps);
    try
    {
        if (_decoder)
        {
            std::free(_decoder->fmt_in.p_extra);
            _decoder->fmt_in.p_extra = nullptr;
            _decoder->fmt_in.i_extra = 0;
            _methods.module_unneed(VLC_OBJECT(_decoder), _decoder->p_module);
            DecoderOwner<S>::dropDescription(_decoder, _methods.vlc_meta_Delete);
            _methods.es_format_Clean(&_decoder->fmt_in);
            _methods.es_format_Clean(&_decoder->fmt_out);
            _methods.vlc_object_release(VLC_OBJECT(_decoder));
            _decoder = nullptr;
        }
        releasePool();
        dropInterpolation();
    }
    catch (const Poco::Exception& exception)
    {
        VLC_LOG_ERROR("~VideoDecoderImpl: %s", exception.displayText().c_str());
    }
}

template <class S>
int VideoDecoderImpl<S>::_voutFormatUpdate(decoder_t*)
{
    // The output format is read from the first picture; nothing to set up beforehand.
    return 0;
}

template <class S>
typename S::picture_t* VideoDecoderImpl<S>::_voutBufferNew(decoder_t* decoder)
{
    // Also called from VLC's decoding threads: only the decoder object is touched.
    VideoDecoderImpl* self = static_cast<VideoDecoderImpl*>(DecoderOwner<S>::bridge(decoder));
    // The module announces its pixel format in i_codec, while pictures are allocated by i_chroma;
    // it is copied first so that the pool comparison sees the right value too.
    decoder->fmt_out.video.i_chroma = decoder->fmt_out.i_codec;
    if (picture_t* picture = self->pooledPicture(decoder->fmt_out.video))
        return picture;
    return self->_methods.picture_NewFromFormat(&decoder->fmt_out.video);
}

// Gives a reusable picture, or null to make the caller allocate one. The pool entry points may be
// absent, in which case pooling is simply off.
template <class S>
typename S::picture_t* VideoDecoderImpl<S>::pooledPicture(const video_format_t& format)
{
    if (!_methods.picture_pool_NewFromFormat || !_methods.picture_pool_Get || !_methods.picture_pool_Release)
        return nullptr;
    std::lock_guard<std::mutex> lock(_poolMutex);
    const video_format_t& f = _poolFormat;
    // Sizes, offsets and aspect ratio all count, since a pooled picture carries the format it was
    // made with. A change from 1280x720 to 1920x1080 replaces the pool.
    const bool same = _pool && f.i_chroma == format.i_chroma && f.i_width == format.i_width &&
                      f.i_height == format.i_height && f.i_x_offset == format.i_x_offset &&
                      f.i_y_offset == format.i_y_offset && f.i_visible_width == format.i_visible_width &&
                      f.i_visible_height == format.i_visible_height && f.i_sar_num == format.i_sar_num &&
                      f.i_sar_den == format.i_sar_den;
    if (!same)
    {
        // Pictures still out keep the old pool alive until they are released.
        if (_pool)
            _methods.picture_pool_Release(_pool);
        // If this fails _pool is null, so the next request finds no match and tries again.
        _pool = _methods.picture_pool_NewFromFormat(&format, POOL_SIZE);
        _poolFormat = format;
    }
    // An exhausted pool (a decoder holding many references) falls back to a new picture.
    return _pool ? _methods.picture_pool_Get(_pool) : nullptr;
}

// The pointer is cleared under the lock, so a second call finds nothing to release.
template <class S>
void VideoDecoderImpl<S>::releasePool()
{
    std::lock_guard<std::mutex> lock(_poolMutex);
    if (_pool)
        _methods.picture_pool_Release(_pool);
    _pool = nullptr;
}

// Takes over the picture's reference; whoever receives the list from decode must release it.
// Returning 0 tells VLC that the picture was accepted.
template <class S>
int VideoDecoderImpl<S>::_queueVideo(decoder_t* decoder, picture_t* picture)
{
    static_cast<VideoDecoderImpl*>(DecoderOwner<S>::bridge(decoder))->_queued.push_back(picture);
    return 0;
}

// pf_decode gives no pictures back itself: they arrive through _queueVideo while it runs, and are
// handed on once it returns. The block belongs to the module from that call on and must not be
// touched afterwards.
template <class S>
std::vector<typename S::picture_t*> VideoDecoderImpl<S>::decode(block_t* block)
{
    _queued.clear();
    _decoder->pf_decode(_decoder, block);
    DecoderOwner<S>::dropDescription(_decoder, _methods.vlc_meta_Delete);
    std::vector<picture_t*> pictures;
    // Leaves _queued empty, so no picture can be handed out twice.
    pictures.swap(_queued);
    return pictures;
}

// Called for the first picture, before its buffer is allocated: the changes made to state->info
// here are then part of what the base class negotiates. The visible size is used, so a picture
// coded as 1920x1088 with 1080 visible lines is announced as 1080 high.
template <class S>
void VideoDecoderImpl<S>::setOutputFormat(const picture_t* picture)
{
    GstVideoCodecState* state =
        delegate()->setOutputFormat(picture->format.i_visible_width, picture->format.i_visible_height,
                                    DecoderUtil::videoFormatFromVLC(picture->format.i_chroma));
    if (state)
    {
        GstVideoInfo* info = &state->info;
        DecoderUtil::outputFrameRate(_decoder->fmt_out.video.i_frame_rate, _decoder->fmt_out.video.i_frame_rate_base,
                                     picture->b_progressive, _realVideo, GST_VIDEO_INFO_FPS_N(info),
                                     GST_VIDEO_INFO_FPS_D(info));
        // A zero in either part means that VLC doesn't know the ratio, so the state keeps its own.
        if (_decoder->fmt_out.video.i_sar_num && _decoder->fmt_out.video.i_sar_den)
        {
            GST_VIDEO_INFO_PAR_N(info) = gint(_decoder->fmt_out.video.i_sar_num);
            GST_VIDEO_INFO_PAR_D(info) = gint(_decoder->fmt_out.video.i_sar_den);
        }
        GstVideoInfo input;
        // An interlaced first picture selects mixed mode, where each buffer's flags tell how it is
        // coded; copyPicture sets them. For a progressive one the input caps decide.
        if (!picture->b_progressive)
            GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INTERLACE_MODE_MIXED;
        else if (gst_video_info_from_caps(&input, _caps))
            GST_VIDEO_INFO_INTERLACE_MODE(info) = GST_VIDEO_INFO_INTERLACE_MODE(&input);
        gst_video_codec_state_unref(state);
    }
    _outputFormatSet = true;
}

// Copies because the output buffer belongs to GStreamer's allocation and the picture returns to
// VLC. Gives a new buffer, or null when no buffer or output state is to be had.
template <class S>
GstBuffer* VideoDecoderImpl<S>::copyPicture(const picture_t* picture)
{
    GstBuffer* buffer = delegate()->allocateOutputBuffer();
    GstVideoCodecState* state = delegate()->getOutputState();
    if (!buffer || !state)
    {
        if (buffer)
            gst_buffer_unref(buffer);
        if (state)
            gst_video_codec_state_unref(state);
        return nullptr;
    }
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &state->info, buffer, GST_MAP_WRITE))
    {
        const GstVideoFormatInfo* format = frame.info.finfo;
        // Taking the smaller count keeps the loop within both the picture and the frame.
        const gint planes = std::min<gint>(picture->i_planes, gint(GST_VIDEO_FRAME_N_PLANES(&frame)));
        for (gint i = 0; i < planes; ++i)
        {
            // Height is scaled per plane: for I420 at 1080 lines that is 1080 for plane 0 and 540
            // for planes 1 and 2, lowered further if VLC's plane has fewer visible lines.
            const gint rows = std::min(GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(format, i, GST_VIDEO_FRAME_HEIGHT(&frame)),
                                       picture->p[i].i_visible_lines);
            DecoderUtil::copyPlane(static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i), picture->p[i].p_pixels,
                                   picture->p[i].i_pitch, rows);
        }
        gst_video_frame_unmap(&frame);
    }
    if (!picture->b_progressive)
    {
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
        if (GST_VIDEO_INFO_INTERLACE_MODE(&state->info) == GST_VIDEO_INTERLACE_MODE_PROGRESSIVE)
            VLC_LOG_WARNING("VideoCodecState is in progressive mode, but frame is interlaced");
    }
    if (picture->b_top_field_first)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
    // Three fields mean that the first is shown again; one field means that the picture is only
    // half a frame.
    if (picture->i_nb_fields == 3)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_RFF);
    else if (picture->i_nb_fields == 1)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_ONEFIELD);
    gst_video_codec_state_unref(state);
    return buffer;
}

// Finds the pending frame that a picture will complete, with a reference for the caller, or null.
// Other codecs take the picture's own date, since pictures come out in display order and the
// frame's input stamp may belong to another picture; RealVideo keeps the frame's stamp and has it
// checked against the last one assigned.
template <class S>
GstVideoCodecFrame* VideoDecoderImpl<S>::frameForPicture(const picture_t* picture)
{
    if (!_realVideo)
    {
        GstVideoCodecFrame* frame = delegate()->getOldestFrame();
        if (frame)
        {
            frame->pts = DecoderUtil::pictureDateToPts(picture->date);
            frame->dts = GST_CLOCK_TIME_NONE;
        }
        return frame;
    }
    GstVideoCodecFrame* chosen = nullptr;
    GList* frames = delegate()->getFrames();
    for (GList* item = frames; item && !chosen; item = item->next)
    {
        GstVideoCodecFrame* frame = static_cast<GstVideoCodecFrame*>(item->data);
        // A frame already given a picture in this call is taken too.
        if (!contains(_interpolation, frame) && !frame->output_buffer)
            chosen = gst_video_codec_frame_ref(frame);
    }
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
    if (chosen)
        chosen->pts = DecoderUtil::checkRealVideoPts(chosen->pts, _lastAssigned);
    return chosen;
}

// Works one frame behind its input. For the calls F1, F2, null, the first returns nothing, the
// second decodes F1, and the third decodes F2 with the end-of-sequence flag and then drains. A
// null with nothing held back returns at once, without a drain.
template <class S>
std::vector<GstVideoCodecFrame*> VideoDecoderImpl<S>::decodeFrame(GstVideoCodecFrame* frame)
{
    std::vector<GstVideoCodecFrame*> result;
    GstVideoCodecFrame* current = _heldBack;
    _heldBack = frame;
    if (!current || !_decoder)
        return result;
    if (_realVideo && !GST_CLOCK_TIME_IS_VALID(current->pts) && GST_CLOCK_TIME_IS_VALID(current->dts))
        current->pts = current->dts;

    // A frame without an input buffer becomes an empty block that still carries its time stamps.
    const gsize size = current->input_buffer ? gst_buffer_get_size(current->input_buffer) : 0;
    block_t* block = _methods.block_Alloc(size);
    if (!block)
        return result;
    if (size)
        gst_buffer_extract(current->input_buffer, 0, block->p_buffer, size);
    block->i_pts = DecoderUtil::videoTimeToVlc(current->pts);
    block->i_dts = DecoderUtil::videoTimeToVlc(current->dts);
    if (!frame)
        block->i_flags = BLOCK_FLAG_END_OF_SEQUENCE;
    // Has to finish before the drain below, so that the pictures stay in output order when the two
    // lists are joined.
    std::vector<picture_t*> pictures = decode(block);
    if (!frame)
    {
        // The end of the stream: whatever VLC still holds comes out now.
        const std::vector<picture_t*> drained = decode(nullptr);
        pictures.insert(pictures.end(), drained.begin(), drained.end());
    }

    for (picture_t* picture : pictures)
    {
        if (!_outputFormatSet)
            setOutputFormat(picture);
        GstBuffer* buffer = copyPicture(picture);
        // Without a buffer no frame is taken, so the frame stays available for a later picture.
        GstVideoCodecFrame* target = buffer ? frameForPicture(picture) : nullptr;
        if (!target)
        {
            if (buffer)
                gst_buffer_unref(buffer);
        }
        else
        {
            if (target->output_buffer)
            {
                VLC_LOG_WARNING("Frame %p has already output buffer set. This means decoder has output more buffers "
                                "than it got as input",
                                static_cast<void*>(target));
                gst_buffer_unref(target->output_buffer);
            }
            // The frame now owns the buffer. It also marks the frame as filled, which makes the
            // next search in this call move on to another one.
            target->output_buffer = buffer;
            // A frame given a second picture is finished once.
            if (contains(result, target))
                gst_video_codec_frame_unref(target);
            else
                result.push_back(target);
        }
        // The pixels have been copied, so the picture can go back to its pool whether or not a
        // frame was found.
        _methods.picture_Release(picture);
    }
    return _realVideo ? interpolateFramesIfNecessary(result) : result;
}

// Holds back frames without a valid time stamp until one with a valid stamp arrives, then releases
// the whole group. With A and B unstamped and C at 300 ms, A and B wait; C's arrival has all three
// stamps adjusted by spreadTimestamps and the frames put out in the order A, B, C.
template <class S>
std::vector<GstVideoCodecFrame*> VideoDecoderImpl<S>::interpolateFramesIfNecessary(
    const std::vector<GstVideoCodecFrame*>& frames)
{
    std::vector<GstVideoCodecFrame*> output;
    for (GstVideoCodecFrame* frame : frames)
    {
        // The time stamps may change below, so the input's duration no longer has to fit.
        frame->duration = GST_CLOCK_TIME_NONE;
        _interpolation.push_back(frame);
        if (!GST_CLOCK_TIME_IS_VALID(_interpolation.back()->pts))
            continue;
        // The group starts from the last stamp put out or, before there is one, from the start of
        // the output segment.
        const GstClockTime start =
            GST_CLOCK_TIME_IS_VALID(_lastOutput) ? _lastOutput : delegate()->getOutputSegment()->start;
        std::vector<GstClockTime> times;
        for (GstVideoCodecFrame* waiting : _interpolation)
            times.push_back(waiting->pts);
        DecoderUtil::spreadTimestamps(times, start);
        for (size_t i = 0; i < _interpolation.size(); ++i)
        {
            _interpolation[i]->pts = times[i];
            output.push_back(_interpolation[i]);
        }
        _interpolation.clear();
    }
    if (!output.empty())
        _lastOutput = output.back()->pts;
    return output;
}

// These references were taken in frameForPicture and would have been consumed by finishing the
// frames.
template <class S>
void VideoDecoderImpl<S>::dropInterpolation()
{
    for (GstVideoCodecFrame* frame : _interpolation)
        gst_video_codec_frame_unref(frame);
    _interpolation.clear();
}

template <class S>
void VideoDecoderImpl<S>::flush()
{
    // Just forgotten, not unreferenced, since no reference was taken.
    _heldBack = nullptr;
    if (_decoder)
    {
        std::vector<picture_t*> pictures;
        // pf_flush is optional in a module. Without it, an empty block flagged as a discontinuity
        // tells the module of the break, and the pictures it gives up are thrown away, as they
        // belong to the data before the flush.
        if (_decoder->pf_flush)
        {
            _decoder->pf_flush(_decoder);
        }
        else if (block_t* block = _methods.block_Alloc(0))
        {
            block->i_flags = BLOCK_FLAG_DISCONTINUITY;
            pictures = decode(block);
        }
        for (picture_t* picture : pictures)
            _methods.picture_Release(picture);
    }
    dropInterpolation();
    // After a seek, time stamps may be lower than before, so the old ones must not be used to
    // judge or spread the new.
    _lastAssigned = GST_CLOCK_TIME_NONE;
    _lastOutput = GST_CLOCK_TIME_NONE;
}

// Compares with the private copy taken at construction, so later changes to the caller's caps have
// no effect.
template <class S>
bool VideoDecoderImpl<S>::matchesCaps(GstCaps* caps)
{
    return _caps && gst_caps_is_equal(_caps, caps);
}

template <class S>
bool VideoDecoderImpl<S>::isValid()
{
    return _decoder != nullptr;
}

// The member definitions live in this source file, so the structure set in use is instantiated
// here for other sources to link against; a further set needs a line of its own.
template class VideoDecoderImpl<Structures_3_0>;

} // namespace VLC
} // namespace Vantrell
