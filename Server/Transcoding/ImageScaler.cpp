/*
 * Scales a picture by pushing it as one buffer into a two-element GStreamer bin and copying the
 * result out in the appsink's callback. scaleImage compares format and sizes with those of the bin
 * it keeps, rebuilds the bin on a difference and then calls push. push copies the source rows into
 * a buffer and chains it; newSample writes the scaled rows into the target before that chain call
 * returns. Both halves meet in the destination pointer, which is set just around the chain call,
 * so one scaler can serve one call at a time.
 */
#include "Server/Transcoding/ImageScaler.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// The bin of one parameter set: "videoscale" → caps → "appsink", driven by gst_pad_chain on the
// caller's thread.
class ImageScalerImpl
{
    TAVR_DECLARE_LOGGING("transcoding.imageScaler")

public:
    ImageScalerImpl(Image::Format format, int sourceWidth, int sourceHeight, int width, int height)
        : bin(nullptr), scale(nullptr), sink(nullptr), sinkPad(nullptr), destination(nullptr)
    {
        const char* formatName = gst_video_format_to_string(Image::formatToGstVideoFormat(format));
        bin = gst_bin_new("bin");
        // gst_bin_new returns a floating reference. Sinking it makes this object an owner, matched
        // by the unref in the destructor.
        gst_object_ref_sink(bin);
        scale = gst_element_factory_make("videoscale", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        if (!scale || !sink)
        {
            TAVR_ERROR("Couldn't create element '%s'.", scale ? "appsink" : "videoscale");
            // An element that never reached the bin still has its floating reference, so it is
            // sunk first and then released. sinkPad stays null on this path, which is how push
            // knows that there is nothing to drive.
            if (scale)
                gst_object_unref(gst_object_ref_sink(scale));
            if (sink)
                gst_object_unref(gst_object_ref_sink(sink));
            scale = sink = nullptr;
            return;
        }
        g_object_set(scale, "add-borders", TRUE, nullptr);
        gst_util_set_object_arg(G_OBJECT(scale), "method", "bilinear");
        // The signal is off by default and has to be switched on. Without sync the sink does not
        // wait for a clock, and without async the bin can reach PLAYING before it has seen a
        // buffer, which arrives only with the first push.
        g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(&ImageScalerImpl::onNewSample), this);
        // The bin takes over both floating references, so the destructor has just the bin and the
        // pad to release.
        gst_bin_add_many(GST_BIN(bin), scale, sink, nullptr);
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, formatName, "width", G_TYPE_INT,
                                            width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 1, 1,
                                            nullptr);
        if (!gst_element_link_filtered(scale, sink, caps))
            TAVR_ERROR("Couldn't link element 'videoscale' with 'appsink'.");
        gst_caps_unref(caps);
        // Pads accept events and buffers only once they are active, so the state changes before
        // anything is sent.
        gst_element_set_state(bin, GST_STATE_PLAYING);

        sinkPad = gst_element_get_static_pad(scale, "sink");
        // No source element exists to announce the stream, so the events a first buffer needs are
        // sent by hand, in the order GStreamer demands: stream-start, caps, segment. They stick to
        // the pad and hold for each later push.
        GstEvent* start = gst_event_new_stream_start("stream");
        gst_event_set_group_id(start, gst_util_group_id_next());
        gst_pad_send_event(sinkPad, start);
        GstCaps* sourceCaps =
            gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, formatName, "width", G_TYPE_INT, sourceWidth,
                                "height", G_TYPE_INT, sourceHeight, "framerate", GST_TYPE_FRACTION, 1, 1, nullptr);
        gst_pad_send_event(sinkPad, gst_event_new_caps(sourceCaps));
        gst_caps_unref(sourceCaps);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_send_event(sinkPad, gst_event_new_segment(&segment));
    }

    // The pad reference is our own and goes separately. The bin must be back in the NULL state
    // before its last reference is dropped.
    ~ImageScalerImpl()
    {
        if (sinkPad)
            gst_object_unref(sinkPad);
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_object_unref(bin);
    }

    void push(const Image& source, Image& target)
    {
        if (!sinkPad)
            return;
        // Rows go in without padding. Four bytes per pixel keep each row a multiple of 4, which is
        // the default row layout GStreamer assumes: 3 pixels make 12 bytes.
        const int rowBytes = 4 * source.width();
        const size_t size = size_t(source.height()) * size_t(rowBytes);
        const unsigned char* pixels = source.data();
        if (!pixels || size == 0)
            return;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        // Equal strides allow one block copy. Otherwise the padding is skipped row by row: 100
        // pixels with a stride of 416 are read at 832 for row 2 and written at 800.
        if (source.stride() == rowBytes)
            std::memcpy(map.data, pixels, size);
        else
            for (int row = 0; row < source.height(); ++row)
                std::memcpy(map.data + size_t(row) * rowBytes, pixels + size_t(row) * source.stride(), size_t(rowBytes));
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = 0;
        destination = &target;
        // Takes ownership of the buffer, so it is not released here.
        gst_pad_chain(sinkPad, buffer);
        destination = nullptr;
    }

private:
    static GstFlowReturn onNewSample(GstAppSink* appSink, gpointer self)
    {
        static_cast<ImageScalerImpl*>(self)->newSample(appSink);
        return GST_FLOW_OK;
    }

    void newSample(GstAppSink* appSink)
    {
        // The pulled sample is ours to release, while its buffer belongs to the sample and must
        // not be used after the unref.
        GstSample* sample = gst_app_sink_pull_sample(appSink);
        if (!sample)
            return;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        unsigned char* target = destination ? destination->mutableData() : nullptr;
        GstMapInfo map;
        if (buffer && target && gst_buffer_map(buffer, &map, GST_MAP_READ))
        {
            const int width = destination->width();
            const int height = destination->height();
            const int stride = destination->stride();
            const size_t rowBytes = size_t(4) * width;
            // Keeps the copies inside the mapped buffer: a 160 x 90 target needs 640 * 90 = 57600
            // bytes, and with fewer the target is left as it was.
            if (map.size >= rowBytes * height)
            {
                if (size_t(stride) == rowBytes)
                    std::memcpy(target, map.data, rowBytes * height);
                else
                    for (int row = 0; row < height; ++row)
                        std::memcpy(target + size_t(row) * stride, map.data + size_t(row) * rowBytes, rowBytes);
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }

    GstElement* bin;
    GstElement* scale;
    GstElement* sink;
    GstPad* sinkPad;
    Image* destination; // set for the duration of push
};

ImageScaler::ImageScaler()
    : _format(Image::Invalid), _sourceWidth(0), _sourceHeight(0), _destinationWidth(0), _destinationHeight(0),
      _binsBuilt(0)
{
}

ImageScaler::~ImageScaler() = default;

void ImageScaler::scaleImage(const Image& source, Image& destination)
{
    if (source.format() != destination.format())
        throw Poco::IllegalStateException("Source and destination image formats must match");
    // videoscale knows no other formats, and an empty picture has nothing to scale.
    if (!Image::isSupported(source.format()) || source.width() <= 0 || source.height() <= 0 ||
        destination.width() <= 0 || destination.height() <= 0)
        return;
    if (!_impl || _format != source.format() || _sourceWidth != source.width() || _sourceHeight != source.height() ||
        _destinationWidth != destination.width() || _destinationHeight != destination.height())
    {
        // The old bin is gone before the new one is built, so the two never exist side by side.
        _impl.reset();
        _format = source.format();
        _sourceWidth = source.width();
        _sourceHeight = source.height();
        _destinationWidth = destination.width();
        _destinationHeight = destination.height();
        _impl.reset(new ImageScalerImpl(_format, _sourceWidth, _sourceHeight, _destinationWidth, _destinationHeight));
        ++_binsBuilt;
    }
    _impl->push(source, destination);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
