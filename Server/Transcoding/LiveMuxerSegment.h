// The muxer stages of a live session: everything that leaves the application sink (each
// sample's stream time, the data, the end of stream) goes to the transcoder's delegate, the
// session's transcoding state, tagged with the names of the playlists that read this muxer.
// Deliveries run on streaming threads and take the pipeline's TranscodingMutex around the call.
// A flush seen at the application sink (a seek, the pipeline's end) is told to the delegate
// before the flush waits for the sink's streaming thread, and marks what is delivered until
// the flush ends as outdated.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/MuxerSegment.h"
#include "Server/Transcoding/Transcoder.h"
#include "Server/Transcoding/TranscodingMutex.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class LiveMuxerSegment : public MuxerSegment
{
public:
    // One output sample; holds a reference on it while the data object lives.
    class SampleData : public Transcoder::Delegate::Data
    {
    public:
        // startsSegment: what startsSegment() answers.
        explicit SampleData(GstSample* sample, Poco::Int32 startsSegment = CUT_BY_TIME);
        ~SampleData();

        // A copy of all the buffer's bytes; the flag is ignored.
        Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const override;
        // Lends the mapped buffer; the flag is ignored.
        void readSegmentData(bool first,
                             const std::function<void(const unsigned char*, std::size_t)>& read) const override;
        // The buffer's presentation (else decode) timestamp as stream time; none when it cannot be
        // converted.
        Poco::UInt64 timestamp() const override;
        Poco::Int32 startsSegment() const override { return segmentStart; }

        GstSample* sample;
        const Poco::Int32 segmentStart;

    private:
        SampleData(const SampleData&) = delete;
        SampleData& operator=(const SampleData&) = delete;
    };

    LiveMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                     const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                     Poco::UInt64 initialSeekTime);
    ~LiveMuxerSegment() override;

    Foundation::AutoPtr<LiveTopology::LiveMuxer> muxer() const;
    // The names of the playlists reading this muxer, in byte order; built on every call.
    Foundation::Pick<Foundation::Set<Foundation::String>> playlistNames() const;

    // Each takes the TranscodingMutex around the call into the delegate: the caller must not
    // hold it. Nothing is delivered once the delegate is gone or cleared.
    void receivedSample(GstSample* sample);
    void sendData(const Transcoder::Delegate::Data& data);
    void sendEos();
    // A flush of the application sink's input starts (starts true) or ends; takes the
    // TranscodingMutex.
    void flushSeen(bool starts);

    void eosBeforeAnyData() override;
    // The main stream reached this position; called with the TranscodingMutex held.
    virtual void onPipelineDidAdvance(Poco::UInt64 position);

    // The stream time of a sample's presentation (else decode) timestamp; none without a time
    // segment, buffer or convertible time.
    static Poco::UInt64 streamTime(GstSample* sample);

    // Receiver of all output; the live transcoder may clear it (under the TranscodingMutex).
    Foundation::WeakPtr<Transcoder::Delegate> delegate;
    // The last position handed to onPipelineDidAdvance; all ones = none. Read and written by the
    // live transcoder under the TranscodingMutex.
    Poco::UInt64 lastAdvancePosition;
    TranscodingMutex transcodingMutex;

protected:
    // Between a flush's start and its end at the application sink; guarded by the
    // TranscodingMutex.
    bool flushing = false;

    Poco::UInt64 initialSeekTime;

    // The application sink every live muxer ends in: not synchronised, not asynchronous, its
    // signals on "new-sample" and "eos". Null when "appsink" cannot be made.
    GstElement* makeAppSink(GCallback newSample, GCallback eos);
    // Has flushSeen called for the flushes that reach the sink's input pad.
    void watchFlushes(GstElement* sink);
    static GstPadProbeReturn _flushProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static void _eos(GstElement* sink, gpointer self);
    // The application sink's "new-sample" handler: pulls the sample and hands it to handleSample.
    static GstFlowReturn _newSample(GstElement* sink, gpointer self);
    // One pulled sample; the sample stays the caller's.
    virtual void handleSample(GstSample* sample) = 0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
