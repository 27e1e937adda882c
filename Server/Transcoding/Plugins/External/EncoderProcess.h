// One run of the encoder program as a child process: a launcher thread starts it and waits for
// its end, a writer thread frames queued atoms into its standard input, a reader thread turns
// its standard output back into atoms for the delegate. The run keeps itself alive until its
// launcher has reported the end; the client holds the other reference while the run is current.
#pragma once

#include "External/Common/Atom.h"

#include <Poco/AutoPtr.h>
#include <Poco/Event.h>
#include <Poco/Condition.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/RefCountedObject.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace External {

class EncoderProcessDelegate;

class EncoderProcess : public Poco::RefCountedObject
{
public:
    using Ptr = Poco::AutoPtr<EncoderProcess>;

    // A run that ends sooner than this after its start did not really start.
    static constexpr double FAILED_START_SECONDS = 1.0;

    // Starts the launcher thread at once.
    EncoderProcess(EncoderProcessDelegate* delegate, const std::string& path, const std::vector<std::string>& arguments);

    // Queues an atom for the program's standard input.
    void writeAtom(const Atom::Ptr& atom);

    // Returns once the end of this run has been reported to the delegate, so that the delegate
    // may go away.
    void waitUntilReported();
    // Whether the run is ending.
    bool quit();
    // Kills the child (SIGKILL). True while the run has still to report its end, which it then
    // will; false when it has reported already or the kill was refused.
    bool terminate();
    // Whether the run ended within a second of its launch, or its launch failed; meaningful
    // once the delegate has been told of the end.
    bool failedStart();
    // The child's process id; 0 before the launch and after its end.
    Poco::Process::PID pid();

    // Adds double quotes around an argument that is not empty, holds a space and does not
    // start with one already.
    static std::string quoteArgument(const std::string& argument);
    // Whether an exit code (as a signed 32-bit number) means a deliberate end: no restart.
    static bool isNormalExitCode(int code);

    static Poco::Logger& logger();

protected:
    ~EncoderProcess() override;

private:
    void doStartProcess();
    void doWrite();
    void doRead();
    bool writeFully(const char* bytes, std::size_t count);
    bool readFully(char* bytes, std::size_t count);

    EncoderProcessDelegate* _delegate; // the client; outlives every run it started
    const std::string _path;
    const std::vector<std::string> _arguments;

    Poco::Pipe _inputPipe;  // we write, the child reads it as standard input
    Poco::Pipe _outputPipe; // the child writes it as standard output, we read
    Poco::Thread _launcher;
    Poco::Thread _writer;
    Poco::Thread _reader;
    // The threads' bodies, owned here: a functor handed to startFunc is freed by the started
    // thread under a reference count the sanitizers cannot see.
    Poco::RunnableAdapter<EncoderProcess> _launch{*this, &EncoderProcess::doStartProcess};
    Poco::RunnableAdapter<EncoderProcess> _write{*this, &EncoderProcess::doWrite};
    Poco::RunnableAdapter<EncoderProcess> _read{*this, &EncoderProcess::doRead};

    Poco::Mutex _mutex;          // guards the fields below
    Poco::Condition _condition;  // the writer waits on it for atoms or the quit flag
    std::list<Atom::Ptr> _queue; // atoms not yet written
    bool _quit = false;
    bool _terminated = false;    // terminate() was called
    bool _reported = false;      // the delegate has been told of the end
    Poco::Event _reportedEvent{false}; // set once the delegate has been told of the end
    bool _failedStart = false;
    Poco::Process::PID _pid = 0;

    Poco::Semaphore _finished; // set once by the writer and once by the reader as they end
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
