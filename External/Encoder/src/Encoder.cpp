/*
 * Runs one x264enc per stream on a thread of its own. start pulls atoms from the server; the first
 * input frame makes init build a bin of x264enc and appsink, and push feeds frames and events
 * straight into the encoder's pads. Encoded samples come back through the appsink callbacks, which
 * push them to the server as output atoms. The object owns itself: shutdown stops the bin and
 * deletes it once pullAtom returns none or a Poco exception ends the loop.
 */
#include "External/Encoder/src/Encoder.h"

#include "External/Common/Logging.h"
#include "External/Encoder/src/Server.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <gst/video/video.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace Vantrell {
namespace Halvern {
namespace External {

Encoder::Encoder(Server& server, const std::string& streamName) : _server(server), _streamName(streamName)
{
}

// Frees only the remembered segment and caps; shutdown releases the bin, and an encoder whose
// thread failed to start never built one.
Encoder::~Encoder()
{
    if (_lastSegment)
        gst_segment_free(_lastSegment);
    if (_lastCaps)
        gst_caps_unref(_lastCaps);
}

Poco::Logger& Encoder::logger()
{
    return Logging::getLogger("encoder");
}

void Encoder::startEncoder(Server& server, const std::string& streamName)
{
    auto* encoder = new Encoder(server, streamName);
    // Counted before the thread exists, since the thread may reach encoderFinished at once.
    server.encoderStarted();
    try
    {
        // The encoder deletes itself at the end of its thread; nobody joins it.
        std::thread([encoder] { encoder->start(); }).detach();
    }
    catch (const std::system_error& e)
    {
        logger().error(Poco::format("Cannot start the encoder of stream %s: %s", streamName, std::string(e.what())));
        delete encoder;
        server.encoderFinished();
    }
}

void Encoder::start()
{
    // Taken out of the member because shutdown deletes this object before the last call.
    Server& server = _server;
    try
    {
        for (;;)
        {
            Atom::Ptr atom = server.pullAtom(_streamName);
            if (!atom)
            {
                logger().information("Encoder received NULL atom. Shutting down.");
                break;
            }
            init(atom);
            push(atom);
        }
    }
    catch (const Poco::Exception& e)
    {
        logger().critical(Poco::format("Encoder of stream %s failed: %s", _streamName, e.displayText()));
    }
    shutdown();
    // Last act: the server may be gone as soon as it learns that this encoder has ended.
    server.encoderFinished();
}

gboolean Encoder::structure_apply_value(GQuark field, const GValue* value, gpointer element)
{
    const gchar* name = g_quark_to_string(field);
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), name))
    {
        logger().warning(Poco::format("x264enc has no property \"%s\"; setting ignored.", std::string(name)));
        return TRUE;
    }
    // Text is parsed by the property's own type, which lets a nick such as "zerolatency" set the
    // flags property "tune". The callback returns TRUE throughout, as FALSE would end the
    // iteration and lose the remaining settings.
    if (G_VALUE_HOLDS_STRING(value))
        gst_util_set_object_arg(G_OBJECT(element), name, g_value_get_string(value));
    else
        g_object_set_property(G_OBJECT(element), name, value);
    return TRUE;
}

void Encoder::init(const Atom::Ptr& atom)
{
    // Only the first input atom builds the bin. After a failure _failed prevents a retry per
    // frame, while start keeps pulling, so inputs are still accepted and the sender's window does
    // not fill.
    if (_bin || _failed || atom->type() != Atom::InputData)
        return;
    const auto* input = static_cast<const InputDataAtom*>(atom.get());

    _bin = gst_bin_new("bin");
    // Turns the floating reference into one this object owns. The elements added later belong to
    // the bin, so _encoder and _sink are borrowed pointers that end with it.
    gst_object_ref_sink(_bin);
    _encoder = gst_element_factory_make("x264enc", nullptr);
    if (!_encoder)
    {
        logger().error(Poco::format("Cannot create x264enc for stream %s; its frames are dropped.", _streamName));
        gst_object_unref(_bin);
        _bin = nullptr;
        _failed = true;
        return;
    }

    std::string streamFormat = "avc";
    if (const GstStructure* settings = input->settings())
    {
        GstStructure* copy = gst_structure_copy(settings);
        if (const gchar* format = gst_structure_get_string(copy, "stream-format"))
        {
            // Copied before the field is removed, as the pointer leads into the structure. The
            // value goes into the link caps below, not to x264enc as a property.
            streamFormat = format;
            gst_structure_remove_field(copy, "stream-format");
        }
        gst_structure_foreach(copy, &Encoder::structure_apply_value, _encoder);
        gst_structure_free(copy);
    }

    gst_bin_add(GST_BIN(_bin), _encoder);
    _sink = gst_element_factory_make("appsink", nullptr);
    if (!_sink)
    {
        logger().error(Poco::format("Cannot create appsink for stream %s; its frames are dropped.", _streamName));
        gst_object_unref(_bin);
        _bin = _encoder = nullptr;
        _failed = true;
        return;
    }
    gst_bin_add(GST_BIN(_bin), _sink);

    GstCaps* linkCaps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, streamFormat.c_str(), nullptr);
    // Both elements must already share the bin here; the filter caps hold x264enc to the wanted
    // stream-format.
    const gboolean linked = gst_element_link_filtered(_encoder, _sink, linkCaps);
    gst_caps_unref(linkCaps);
    if (!linked)
    {
        logger().error(Poco::format("Cannot link x264enc to appsink with stream-format \"%s\" for stream %s.",
                                    streamFormat, _streamName));
        gst_object_unref(_bin);
        _bin = _encoder = _sink = nullptr;
        _failed = true;
        return;
    }

    g_object_set(_sink, "emit-signals", TRUE, nullptr);
    g_signal_connect(_sink, "new-sample", G_CALLBACK(&Encoder::sinkNewBuffer), this);
    g_signal_connect(_sink, "eos", G_CALLBACK(&Encoder::sinkEOS), this);

    GstCaps* caps = input->caps() ? gst_caps_copy(input->caps()) : nullptr;
    // Pads become active with this state change and would refuse the events below before it. Those
    // keep GStreamer's order: stream-start, caps, then the segment and buffer that push sends for
    // this same atom.
    gst_element_set_state(_bin, GST_STATE_PLAYING);

    GstPad* sinkPad = gst_element_get_static_pad(_encoder, "sink");
    GstEvent* streamStart = gst_event_new_stream_start("stream");
    gst_event_set_group_id(streamStart, gst_util_group_id_next());
    gst_pad_send_event(sinkPad, streamStart);
    if (caps && gst_caps_is_fixed(caps))
        sendCaps(sinkPad, caps);
    else
        logger().warning(Poco::format("Stream %s starts without fixed caps.", _streamName));
    gst_object_unref(sinkPad);
    if (caps)
        gst_caps_unref(caps);
}

void Encoder::sendCaps(GstPad* sinkPad, GstCaps* caps)
{
    // Remembered so that push sends no second event for equal caps. Both this call and the event
    // take references of their own; the caller keeps its own.
    gst_caps_replace(&_lastCaps, caps);
    gst_pad_send_event(sinkPad, gst_event_new_caps(caps));
}

void Encoder::push(const Atom::Ptr& atom)
{
    if (!_bin)
        return;
    switch (atom->type())
    {
    case Atom::InputData:
    {
        const auto* input = static_cast<const InputDataAtom*>(atom.get());
        if (!input->buffer())
            return;
        // gst_pad_chain consumes a reference, so the atom's own must not be the one handed over.
        GstBuffer* buffer = gst_buffer_ref(input->buffer());
        GstPad* sinkPad = gst_element_get_static_pad(_encoder, "sink");
        // A frame whose caps differ from the last ones sent (a size change) needs its own caps
        // event, or x264enc would read it with the old layout.
        GstCaps* caps = input->caps();
        if (caps && gst_caps_is_fixed(caps) && !(_lastCaps && gst_caps_is_equal(caps, _lastCaps)))
            sendCaps(sinkPad, caps);
        const GstSegment& segment = input->segment();
        // Compared byte by byte, so frames in an unchanged segment cause no event; the first frame
        // always sends one. The copy lets the comparison outlive the atom.
        if (!_lastSegment || std::memcmp(_lastSegment, &segment, sizeof(GstSegment)) != 0)
        {
            if (_lastSegment)
                gst_segment_free(_lastSegment);
            _lastSegment = gst_segment_copy(&segment);
            gst_pad_send_event(sinkPad, gst_event_new_segment(_lastSegment));
        }
        gst_pad_chain(sinkPad, buffer);
        gst_object_unref(sinkPad);
        break;
    }
    case Atom::ForceKeyFrame:
    {
        const auto* request = static_cast<const ForceKeyFrameAtom*>(atom.get());
        GstPad* srcPad = gst_element_get_static_pad(_encoder, "src");
        // The event travels upstream, so it enters through the source pad. TRUE asks for the
        // stream headers along with the key frame.
        gst_pad_send_event(srcPad, gst_video_event_new_upstream_force_key_unit(request->runningTime(), TRUE, 1));
        gst_object_unref(srcPad);
        break;
    }
    case Atom::EndOfStream:
    {
        GstPad* sinkPad = gst_element_get_static_pad(_encoder, "sink");
        // Makes x264enc give out the frames it still holds before the end reaches appsink and
        // sinkEOS.
        gst_pad_send_event(sinkPad, gst_event_new_eos());
        gst_object_unref(sinkPad);
        break;
    }
    default:
        break;
    }
}

// Runs in the thread that pushes into appsink, so waiting for the window here holds back the
// encoding too. Poco exceptions are caught because they must not unwind through GStreamer's C
// code.
GstFlowReturn Encoder::sinkNewBuffer(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<Encoder*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    try
    {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        // The sample only lends its caps and buffer, so the atom gets references that outlast
        // gst_sample_unref.
        Atom::Ptr atom = new OutputDataAtom(self->_streamName, caps ? gst_caps_ref(caps) : nullptr,
                                            gst_sample_get_segment(sample), buffer ? gst_buffer_ref(buffer) : nullptr);
        // With create false, output arriving after the stream was closed is dropped and does not
        // open it again.
        self->_server.pushAtom(atom, false, true);
    }
    catch (const Poco::Exception& e)
    {
        logger().error(Poco::format("Cannot send output of stream %s: %s", self->_streamName, e.displayText()));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void Encoder::sinkEOS(GstAppSink*, gpointer data)
{
    auto* self = static_cast<Encoder*>(data);
    try
    {
        self->_server.pushAtom(new EndOfStreamAtom(self->_streamName), false, true);
    }
    catch (const Poco::Exception& e)
    {
        logger().error(Poco::format("Cannot send the end of stream %s: %s", self->_streamName, e.displayText()));
    }
}

void Encoder::shutdown()
{
    if (_bin)
    {
        // An element must reach NULL before its last reference goes. This also ends the callbacks,
        // which carry a raw pointer to this object, before it is deleted.
        gst_element_set_state(_bin, GST_STATE_NULL);
        gst_object_unref(_bin);
        _bin = _encoder = _sink = nullptr;
    }
    delete this;
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
