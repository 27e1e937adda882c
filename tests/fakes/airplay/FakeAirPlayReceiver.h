// Drives tests/fakes/airplay/fake_receiver.py in its --auto mode: the fake answers every request
// by itself from the rules the test gives it, and everything it sees comes back as JSON reports,
// collected by a reader thread. Commands go through a FIFO on the fake's standard input.
// Used from the test's thread; the reports may be waited for from any thread.
#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <json/json.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace PelloroTest {

class FakeAirPlayReceiver
{
public:
    typedef std::function<bool(const Json::Value&)> Match;

    // Listens on host:port (0: any free port). launcher, when given, is put in front of the
    // command (to run the fake inside another network namespace). options go to the fake as
    // they are (such as "--player").
    explicit FakeAirPlayReceiver(const std::string& host = "127.0.0.1", int port = 0,
                                 const std::vector<std::string>& launcher = std::vector<std::string>(),
                                 const std::vector<std::string>& options = std::vector<std::string>());
    ~FakeAirPlayReceiver();

    FakeAirPlayReceiver(const FakeAirPlayReceiver&) = delete;
    FakeAirPlayReceiver& operator=(const FakeAirPlayReceiver&) = delete;

    bool ok() const { return port > 0; }

    // Sends one command and waits until the fake has taken it (and everything before it).
    bool command(const Json::Value& command);
    // Waits until every report written before now has been collected.
    bool sync() { return command(Json::Value()); }

    // Waits until the client has closed the reverse connection (asking the fake every few
    // seconds); false after timeoutMs or when there is none.
    bool waitForReverseClosed(int timeoutMs = 20000);

    // Waits until count reports match; false after timeoutMs.
    bool waitFor(const Match& match, size_t count = 1, int timeoutMs = 10000);
    // The reports so far that match, oldest first.
    std::vector<Json::Value> reports(const Match& match);

    // Matchers.
    static Match event(const std::string& kind);
    static Match request(const std::string& method, const std::string& path);
    static Match requestPath(const std::string& pathPrefix);

    int port = 0;

private:
    void readReports();

    TempDir _folder;
    std::unique_ptr<ChildProcess> _process;
    int _commands = -1;
    int _syncTag = 0;
    std::thread _reader;
    std::mutex _mutex; // guards the fields below
    std::condition_variable _changed;
    std::vector<Json::Value> _reports;
    bool _ended = false;
};

// Helpers for request reports.
std::vector<std::string> headerNames(const Json::Value& message);
std::string headerValue(const Json::Value& message, const std::string& name);

// Commands for the fake: an event telling the controller the player's state, and the answer to
// its position polls, as a receiver playing gives them.
Json::Value stateEvent(const std::string& state, double position, double duration);
Json::Value scrubAnswer(double position, double duration);

} // namespace PelloroTest
