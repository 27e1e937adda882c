// The pipeline driver as the live streaming service sees it: a transcoding state holds one,
// makes itself its delegate, positions it, and receives everything the pipeline's muxer
// segments produce through Transcoder::Delegate. Reference counted; the delegate reference
// is read from streaming threads and set from the state's constructor.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <cstddef>
#include <functional>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingMutex;
struct TranscodingQuirks;

class Transcoder : public virtual Foundation::RefCountedObject
{
public:
    // Receives the pipeline's output. Its operations are called on streaming threads with the
    // pipeline's TranscodingMutex held.
    class Delegate : public Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        // One piece of muxer output. Destroyed through its own type only.
        class Data
        {
        public:
            // The bytes to append to a media segment; first is true when that segment is
            // still empty.
            virtual Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const = 0;
            // Calls read once with the bytes segmentData(first) gives; data that holds its
            // bytes already lends them for the call instead of copying them.
            virtual void readSegmentData(bool first,
                                         const std::function<void(const unsigned char*, std::size_t)>& read) const
            {
                const Foundation::Vector<unsigned char> bytes = segmentData(first);
                read(bytes->data(), bytes.size());
            }
            // The stream time in nanoseconds; 0 when the data has none.
            virtual Poco::UInt64 timestamp() const { return 0; }
            // The data's own media-segment number; -1 when it has none.
            virtual Poco::Int32 segmentIndex() const { return -1; }

            // Muxers of video cut their output at key units, so that every media segment starts
            // with one: such data tells the number of the segment it begins, or that it
            // continues the segment begun last. Other data is filed by its timestamp.
            enum SegmentStart
            {
                CUT_BY_TIME = -2,
                CONTINUES_SEGMENT = -1
            };
            virtual Poco::Int32 startsSegment() const { return CUT_BY_TIME; }

            // The muxer that made it is being flushed (a seek, the pipeline's end): the data is
            // out of date, and a delivery that would have to wait for room drops it instead.
            // Read with the TranscodingMutex held.
            virtual bool outdated() const { return false; }

        protected:
            ~Data() = default;
        };

        // Muxed output for the named playlists.
        virtual void newData(const Foundation::Set<Foundation::String>& playlistNames, const Data& data) = 0;
        // The muxer feeding these playlists reached the end of the stream.
        virtual void eos(const Foundation::Set<Foundation::String>& playlistNames) = 0;
        // The pipeline failed; text is ready to show to a user.
        virtual void error(const Foundation::String& text) = 0;
        // A sample with this stream time (nanoseconds) reached the end of the pipeline.
        virtual void receivedSample(const Foundation::Set<Foundation::String>& playlistNames, Poco::UInt64 streamTime) = 0;
        // The muxer feeding these playlists started flushing: its data delivered from now on
        // is outdated(). Called on the flushing thread with the TranscodingMutex held, before
        // the flush waits for the muxer's streaming thread, so that a delivery waiting for
        // room can let that thread go.
        virtual void outputFlushing(const Foundation::Set<Foundation::String>& /*playlistNames*/) {}

    protected:
        ~Delegate() override = default;
    };

    Transcoder();

    // Hands no output to the delegate until the next setPosition.
    virtual void disableOutputUntilPositionIsSet() = 0;
    // Starts the pipeline at this media position (seconds), or jumps there.
    virtual void setPosition(double seconds) = 0;
    virtual void temporarilyPauseOtherTranscodersFromSameClient(int milliseconds) = 0;
    // The delegate has consumed output up to this stream position (nanoseconds).
    virtual void pipelineDidAdvance(Poco::UInt64 position) = 0;
    // The client quirks the pipeline is built with; the caller may change them.
    virtual TranscodingQuirks& transcodingQuirks() = 0;
    // The lock the whole pipeline shares with its delegate.
    virtual TranscodingMutex& mutex() = 0;

    void setDelegate(const Foundation::WeakPtr<Delegate>& delegate);
    // A copy of the delegate reference; holders make it strong for each call and skip the
    // call when the delegate is gone.
    Foundation::WeakPtr<Delegate> delegate() const;

protected:
    ~Transcoder() override;

private:
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    mutable Poco::FastMutex _delegateMutex; // guards _delegate only
    Foundation::WeakPtr<Delegate> _delegate;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
