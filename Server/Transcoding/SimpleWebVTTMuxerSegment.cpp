/*
 * Turns the samples of one subtitle branch into a running WebVTT text. A caps filter that admits
 * only text/x-web-vtt feeds an application sink; handleSample gives each buffer its cue times,
 * puts the file header before the first one, and sends the text on as a SubtitleData, which gives
 * its bytes away when asked.
 */
#include "Server/Transcoding/SimpleWebVTTMuxerSegment.h"

#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include <Poco/Exception.h>

#include <cstring>
#include <utility>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

SimpleWebVTTMuxerSegment::SubtitleData::SubtitleData(Foundation::Vector<unsigned char> text) : bytes(std::move(text))
{
}

Foundation::Pick<Foundation::Vector<unsigned char>> SimpleWebVTTMuxerSegment::SubtitleData::segmentData(bool) const
{
    Foundation::Vector<unsigned char> handed;
    // Swapping leaves the member empty without copying; the member is mutable because this method
    // is const. The flag is ignored, as the header is already in the first cue's text.
    handed->swap(*bytes);
    return Foundation::Pick<Foundation::Vector<unsigned char>>(handed);
}

SimpleWebVTTMuxerSegment::SimpleWebVTTMuxerSegment(GstBin* bin,
                                                   const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                                                   const Foundation::WeakPtr<Transcoder::Delegate>& target,
                                                   const TranscodingMutex& mutex, Poco::UInt64 seekTime,
                                                   const TranscodingQuirks& clientQuirks)
    : LiveMuxerSegment(bin, muxer, target, mutex, seekTime), quirks(clientQuirks)
{
    if (!muxer || muxer->branches.size() != 1)
        throw Poco::IllegalStateException("WebVTT Muxer can only be applied to one branch!");
    capsFilter = createElement("capsfilter");
    if (capsFilter)
    {
        addElement(capsFilter, false);
        GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
        g_object_set(capsFilter, "caps", caps, nullptr);
        // The filter holds its own reference to the caps.
        gst_caps_unref(caps);
    }
    appSink = makeAppSink(G_CALLBACK(&LiveMuxerSegment::_newSample), G_CALLBACK(&LiveMuxerSegment::_eos));
    linkElements(capsFilter, appSink, true);
}

SimpleWebVTTMuxerSegment::~SimpleWebVTTMuxerSegment() = default;

GstPad* SimpleWebVTTMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    // The pad comes with a reference that the caller must release.
    return capsFilter ? gst_element_get_static_pad(capsFilter, "sink") : nullptr;
}

void SimpleWebVTTMuxerSegment::handleSample(GstSample* sample)
{
    receivedSample(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstSegment* sampleSegment = gst_sample_get_segment(sample);
    GstMapInfo map;
    if (buffer && sampleSegment && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        GstClockTime pts = GST_BUFFER_PTS(buffer);
        // After a seek to 60 s, with a segment whose start and time are 60 s and base 0, a cue
        // stamped 62 s gets stream time 62 s but running time 2 s.
        GstClockTime t = quirks.useStreamTime ? gst_segment_to_stream_time(sampleSegment, GST_FORMAT_TIME, pts)
                                              : gst_segment_to_running_time(sampleSegment, GST_FORMAT_TIME, pts);
        // Without a duration the cue ends at the moment it starts.
        GstClockTime length = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        std::string text;
        // The count starts at 1 and grows only after a cue is sent, so a sample that cannot be
        // mapped does not use up the header.
        if (sampleCount == 1)
            text += "WEBVTT\n\n";
        const char* cue = reinterpret_cast<const char*>(map.data);
        // Text stops at the first zero byte, or at the buffer's end if there is none: "Hi", a zero
        // and three more bytes give "Hi".
        const void* end = std::memchr(cue, 0, map.size);
        text += WebVTTMuxerSegment::renderTime(t).str() + " --> " + WebVTTMuxerSegment::renderTime(t + length).str() +
                " " + std::string(cue, end ? size_t(static_cast<const char*>(end) - cue) : map.size) + "\n\n";
        gst_buffer_unmap(buffer, &map);
        Foundation::Vector<unsigned char> bytes;
        bytes->assign(text.begin(), text.end());
        sendData(SubtitleData(std::move(bytes)));
        ++sampleCount;
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
