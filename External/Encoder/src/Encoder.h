// Encodes one stream of the protocol: a thread of its own pulls the stream's atoms, builds an
// x264enc ! appsink bin on the first InputDataAtom, feeds it every frame, and sends each encoded
// sample back as an OutputDataAtom within the window of six. Made by startEncoder when the
// server opens a stream; it owns itself and deletes itself when its stream is closed.
#pragma once

#include "External/Common/Atom.h"

#include <Poco/Logger.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class Server;

class Encoder
{
public:
    // Creates the encoder of a stream and starts its thread. Called with the stream manager's
    // lock held.
    static void startEncoder(Server& server, const std::string& streamName);

    static Poco::Logger& logger();

private:
    Encoder(Server& server, const std::string& streamName);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The thread's body: pull, init, push until the stream is closed, then shut down.
    void start();
    void init(const Atom::Ptr& atom);
    void push(const Atom::Ptr& atom);
    // Frees the bin and deletes the encoder; the thread's last act but one (the server is told
    // after it).
    void shutdown();
    void sendCaps(GstPad* sinkPad, GstCaps* caps);

    static GstFlowReturn sinkNewBuffer(GstAppSink* sink, gpointer encoder);
    static void sinkEOS(GstAppSink* sink, gpointer encoder);
    static gboolean structure_apply_value(GQuark field, const GValue* value, gpointer element);

    Server& _server;
    std::string _streamName;
    GstElement* _bin = nullptr;
    GstElement* _encoder = nullptr; // owned by the bin
    GstElement* _sink = nullptr;    // owned by the bin
    GstSegment* _lastSegment = nullptr;
    GstCaps* _lastCaps = nullptr;   // the caps last sent to x264enc
    bool _failed = false;           // the bin could not be built; atoms are dropped
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
