// Strevane's frame server: reads protocol frames from standard input on the main thread, hands
// the atoms to the stream manager (which starts one Encoder per new stream), and writes outgoing
// atoms to standard output from one writer thread. Made and destroyed by startServer().
#pragma once

#include "External/Common/StreamManager.h"

#include <Poco/Condition.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <list>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class Server : public StreamManager
{
public:
    Server(int input = 0, int output = 1);
    ~Server() override;

    // Starts the writer thread on doWrite.
    void startWriter();

    // Reads frames until the input ends (or handing an atom on fails), then stops the writer.
    // An exception from handing an atom on is rethrown after that.
    void doRead();

    // The writer thread's body; returns once stopping is set.
    void doWrite();

    // Closes every stream and waits until every encoder thread has ended.
    void closeAllStreams();

    void writeAtom(const Atom::Ptr& atom) override;
    bool createStream(const std::string& name) override;
    void streamCreated(const std::string& name) override;

    // Encoder threads register here so that closeAllStreams can wait for them.
    void encoderStarted();
    void encoderFinished();

    static Poco::Logger& logger();

private:
    void stopWriter();
    bool readFully(void* data, std::size_t length);
    bool writeFully(const void* data, std::size_t length);

    int _input;
    int _output;
    bool _stopping = false;           // guarded by _queueMutex
    Poco::Semaphore _writerFinished;  // set by the writer as its last act
    Poco::Thread _writerThread;
    Poco::Mutex _queueMutex;          // guards _stopping, _queue, _liveEncoders
    Poco::Condition _queueCondition;  // the writer waits on it
    std::list<Atom::Ptr> _queue;      // atoms waiting to be written, in order
    int _liveEncoders = 0;
    Poco::Condition _encodersCondition; // closeAllStreams waits on it for _liveEncoders == 0
    bool _outputFailed = false;         // writer thread only: standard output is gone
};

// Runs one server on standard input and output until the input ends.
void startServer();

} // namespace External
} // namespace Halvern
} // namespace Vantrell
