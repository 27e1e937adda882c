/*
 * Passes the encoded samples of one audio branch onward, with an ID3 timestamp tag in front of a
 * segment's first data. The constructor builds the sink, with a caps filter before it for AAC, and
 * requestMuxerSinkPad hands out the entry of that chain. handleSample wraps each arriving sample
 * in AudioData, which adds the tag only when asked for the first data of a segment.
 */
#include "Server/Transcoding/AudioMuxerSegment.h"

#include <Poco/Exception.h>

#include <taglib/id3v2tag.h>
#include <taglib/privateframe.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

const char* const TIMESTAMP_OWNER = "com.apple.streaming.transportStreamTimestamp";
// The transport streams' one-hour offset, in 90 kHz ticks.
const Poco::UInt64 TS_OFFSET = 324000000;

} // namespace

Foundation::Vector<unsigned char> AudioMuxerSegment::timestampTag(Poco::UInt64 streamTime)
{
    // Nanoseconds times 9 / 100000 is 90 kHz ticks: 1 s gives 90000, with the offset 324090000.
    // The scaling function keeps a wide intermediate, so a large time does not overflow in the
    // multiplication.
    Poco::UInt64 ticks = gst_util_uint64_scale(streamTime, 9, 100000) + TS_OFFSET;
    // Eight bytes, most significant first.
    TagLib::ByteVector value;
    for (int shift = 56; shift >= 0; shift -= 8)
        value.append(char((ticks >> shift) & 0xFF));

    TagLib::ID3v2::Tag tag;
    // With the tag size preset, rendering pads the 63-byte frame to 64 with one byte.
    tag.header()->setTagSize(64);
    auto* frame = new TagLib::ID3v2::PrivateFrame();
    frame->setOwner(TagLib::String(TIMESTAMP_OWNER, TagLib::String::Latin1));
    frame->setData(value);
    // The tag takes ownership of the frame, so it is not deleted here.
    tag.addFrame(frame);
    TagLib::ByteVector rendered = tag.render(TagLib::ID3v2::v4);
    Foundation::Vector<unsigned char> bytes;
    bytes->assign(reinterpret_cast<const unsigned char*>(rendered.data()),
                  reinterpret_cast<const unsigned char*>(rendered.data()) + rendered.size());
    return bytes;
}

Foundation::Pick<Foundation::Vector<unsigned char>> AudioMuxerSegment::AudioData::segmentData(bool first) const
{
    Foundation::Vector<unsigned char> payload(SampleData::segmentData(first));
    if (!first)
        return Foundation::Pick<Foundation::Vector<unsigned char>>(payload);
    Foundation::Vector<unsigned char> bytes = timestampTag(timestamp());
    bytes->insert(bytes->end(), payload.begin(), payload.end());
    return Foundation::Pick<Foundation::Vector<unsigned char>>(bytes);
}

void AudioMuxerSegment::AudioData::readSegmentData(
    bool first, const std::function<void(const unsigned char*, std::size_t)>& read) const
{
    // The tag and the sample lie in separate memory, so SampleData's own read is not used for a
    // segment's first data.
    if (first)
        Transcoder::Delegate::Data::readSegmentData(first, read);
    else
        SampleData::readSegmentData(first, read);
}

AudioMuxerSegment::AudioMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                                     const Foundation::WeakPtr<Transcoder::Delegate>& target,
                                     const TranscodingMutex& mutex, Poco::UInt64 seekTime)
    : LiveMuxerSegment(bin, muxer, target, mutex, seekTime)
{
    if (!muxer || muxer->branches.size() != 1)
        throw Poco::IllegalStateException("Audio Muxer can only be applied to one branch!");
    appSink = makeAppSink(G_CALLBACK(&LiveMuxerSegment::_newSample), G_CALLBACK(&LiveMuxerSegment::_eos));
    if (muxer->extension == "aac")
    {
        // Asks for AAC in ADTS framing, since no container here would carry the decoder
        // configuration.
        capsFilter = createElement("capsfilter");
        if (capsFilter)
        {
            addElement(capsFilter, false);
            GstCaps* caps = gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=adts");
            g_object_set(capsFilter, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        linkElements(capsFilter, appSink, true);
    }
}

AudioMuxerSegment::~AudioMuxerSegment() = default;

GstPad* AudioMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    // The caller owns the returned pad reference and must release it.
    GstElement* entry = capsFilter ? capsFilter : appSink;
    return entry ? gst_element_get_static_pad(entry, "sink") : nullptr;
}

void AudioMuxerSegment::handleSample(GstSample* sample)
{
    AudioData data(sample);
    // A sample without a valid stream time is dropped whole: neither recorded nor sent.
    if (GST_CLOCK_TIME_IS_VALID(streamTime(sample)))
    {
        receivedSample(sample);
        sendData(data);
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
