// A VLC video decoder module driven for one set of caps, written once over a VLC structure set.
// Holds one input frame back so that the last can carry the end-of-sequence flag; copies VLC's
// pictures into GStreamer buffers; spreads RealVideo's repeated time stamps. Owned by a
// "vlcvideodecoder_" element; used from its streaming thread (VLC may call _voutBufferNew
// from its own decoding threads).
#pragma once

#include "DecoderOwner.h"
#include "Methods.h"
#include "VideoDecoder.h"

#include <mutex>
#include <vector>

struct libvlc_instance_t;

namespace Vantrell {
namespace VLC {

template <class Structures>
class VideoDecoderImpl : public VideoDecoder
{
public:
    typedef typename Structures::vlc_object_t vlc_object_t;
    typedef typename Structures::decoder_t decoder_t;
    typedef typename Structures::block_t block_t;
    typedef typename Structures::picture_t picture_t;
    typedef typename Structures::picture_pool_t picture_pool_t;
    typedef typename Structures::video_format_t video_format_t;

    // A new decoder, maybe invalid, owning delegate; null (delegate deleted) when VLC's entry
    // points can't be had.
    static VideoDecoder* newForCaps(GstCaps* caps, Delegate* delegate, libvlc_instance_t* instance);

    ~VideoDecoderImpl() override;

    std::vector<GstVideoCodecFrame*> decodeFrame(GstVideoCodecFrame* frame) override;
    bool matchesCaps(GstCaps* caps) override;
    bool isValid() override;
    void flush() override;

private:
    // Pictures kept for reuse: MPEG-2's references and the one being decoded, with room to spare.
    static const unsigned POOL_SIZE = 8;

    VideoDecoderImpl(GstCaps* caps, Delegate* delegate, vlc_object_t* parent);

    // Runs one block (null drains) through the decoder and gives the pictures it queued.
    std::vector<picture_t*> decode(block_t* block);
    void setOutputFormat(const picture_t* picture);
    GstBuffer* copyPicture(const picture_t* picture);
    GstVideoCodecFrame* frameForPicture(const picture_t* picture);
    std::vector<GstVideoCodecFrame*> interpolateFramesIfNecessary(const std::vector<GstVideoCodecFrame*>& frames);
    void dropInterpolation();

    static int _voutFormatUpdate(decoder_t* decoder);
    static picture_t* _voutBufferNew(decoder_t* decoder);
    static int _queueVideo(decoder_t* decoder, picture_t* picture);
    picture_t* pooledPicture(const video_format_t& format);
    void releasePool();

    GstCaps* _caps; // owned
    Methods<Structures> _methods;
    vlc_object_t* _parent; // not owned
    DecoderOwner<Structures> _owner;
    decoder_t* _decoder;   // owned
    bool _outputFormatSet;
    GstVideoCodecFrame* _heldBack; // not referenced
    bool _realVideo;
    GstClockTime _lastAssigned;
    GstClockTime _lastOutput;
    std::vector<GstVideoCodecFrame*> _interpolation; // referenced
    std::vector<picture_t*> _queued;                 // what the decoder gave during the current call
    // Decoded pictures are reused: a fresh multi-megabyte allocation per picture costs more in
    // page faults than decoding it. Guarded by _poolMutex (VLC's threads ask for pictures too).
    std::mutex _poolMutex;
    picture_pool_t* _pool;       // owned; pictures may outlive it
    video_format_t _poolFormat;  // what the pool's pictures were made for
};

} // namespace VLC
} // namespace Vantrell
