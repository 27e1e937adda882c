// A VLC video decoder module driven for one set of caps, written once over a VLC structure set.
// Holds one input frame back so that the last can carry the end-of-sequence flag; copies VLC's
// pictures into GStreamer buffers; spreads RealVideo's repeated time stamps. Owned by a
// "vlcvideodecoder_" element; used from its streaming thread (VLC may call _voutBufferNew
// from its own decoding threads).
#pragma once

#include "Methods.h"
#include "VideoDecoder.h"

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

    // A new decoder, maybe invalid, owning delegate; null (delegate deleted) when VLC's entry
    // points can't be had.
    static VideoDecoder* newForCaps(GstCaps* caps, Delegate* delegate, libvlc_instance_t* instance);

    ~VideoDecoderImpl() override;

    std::vector<GstVideoCodecFrame*> decodeFrame(GstVideoCodecFrame* frame) override;
    bool matchesCaps(GstCaps* caps) override;
    bool isValid() override;
    void flush() override;

private:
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

    GstCaps* _caps; // owned
    Methods<Structures> _methods;
    vlc_object_t* _parent; // not owned
    decoder_t* _decoder;   // owned
    bool _outputFormatSet;
    GstVideoCodecFrame* _heldBack; // not referenced
    bool _realVideo;
    GstClockTime _lastAssigned;
    GstClockTime _lastOutput;
    std::vector<GstVideoCodecFrame*> _interpolation; // referenced
    std::vector<picture_t*> _queued;                 // what the decoder gave during the current call
};

} // namespace VLC
} // namespace Vantrell
