// The application's side of the encoder protocol: runs the encoder program as a child process,
// carries the streams' atoms to and from it, and starts it again 100 ms after an abnormal end
// unless the application is quitting. One per process (made by strevane_register); every
// operation may be called from any thread.
#pragma once

#include "External/Common/StreamManager.h"
#include "Server/Transcoding/Plugins/External/EncoderProcess.h"
#include "Server/Transcoding/Plugins/External/EncoderProcessDelegate.h"

#include <Poco/Event.h>
#include <Poco/Process.h>

#include <string>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace External {

class Client : public StreamManager, public EncoderProcessDelegate
{
public:
    static constexpr long RESTART_DELAY_MS = 100;
    // Failed starts in a row after which the program is not started again.
    static constexpr int MAX_FAILED_STARTS = 3;

    // Stores the program and its arguments; starts nothing.
    Client(const std::string& path, const std::vector<std::string>& arguments);
    // Quits first when a run is still current, so no run is left reporting to a dead client.
    ~Client() override;

    // Launches the first run. Ignores SIGPIPE for the whole process: a write into a dead
    // child's pipe must fail, not end the application.
    void start();

    // Closes the stream here, then tells the program.
    void closeStream(const std::string& name) override;
    // Hands the atom to the current run; without one it is dropped, and once the program has
    // ended for good a data atom closes its stream.
    void writeAtom(const Atom::Ptr& atom) override;

    void receiveAtom(const Atom::Ptr& atom) override;
    void receiveQuit(bool restart) override;

    // As the stream manager's, but fails at once once the program has ended for good (given
    // up after failed starts, or ended with a code that calls for no restart).
    bool pushAtom(const Atom::Ptr& atom, bool create, bool wait);

    // Marks the client as quitting: the next end of the program is not followed by a restart.
    void setQuitting();
    // Marks quitting, kills the current run and waits until it has reported its end.
    void quit();

    // The current child's process id; 0 when none runs.
    Poco::Process::PID currentPid();
    // Whether the program has ended for good.
    bool hasEnded();

private:
    const std::string _path;
    const std::vector<std::string> _arguments;
    Poco::Event _quitEvent; // set when a run's end is not followed by another run
    // Guarded by the stream manager's mutex:
    bool _quitting = false;
    bool _ended = false;
    int _failedStarts = 0; // failed starts in a row
    EncoderProcess::Ptr _current;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
