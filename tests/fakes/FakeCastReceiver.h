// The fake Cast receiver (cast_receiver.py beside this file) as a test sees it: started as a
// child process with a certificate made by openssl, driven by JSON commands on its standard
// input, observed through the JSON events it prints, which a reader thread collects. Told to
// quit with the object, and stopped by its process id if it lingers; it must end with exit code
// 0 unless the test killed it (support/ProgramEnd.h). Owned by one test.
#pragma once

#include <json/value.h>

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace PelloroTest {

class FakeCastReceiver
{
public:
    struct Options
    {
        std::string certificate; // TLS certificate and key (PEM); made in folder when empty
        std::string key;
        std::string folder;      // where made certificates go
        bool noPong = false;     // never answer a PING
        int receiveBuffer = 0;   // fixed socket receive buffer in bytes; 0: the system's
        // How the device-authentication challenge is answered: "none", "error", "signed" or
        // "bad-signature" (signed over other bytes).
        std::string auth = "none";
        std::string deviceCertificate; // for "signed" and "bad-signature"
        std::string deviceKey;
        std::vector<std::string> intermediates;
        std::string host;                  // address to listen on; 127.0.0.1 when empty
        int port = 0;                      // 0: any free one
        bool player = false;               // read LOAD's contentId as a receiver would
        double playerSeconds = 10;         // how much of it the player reads
        std::vector<std::string> launcher; // command the interpreter runs under, e.g. a namespace's
    };

    typedef std::function<bool(const Json::Value&)> Match;

    // Starts the fake and waits (30 s at most) until it listens; port() is 0 when it did not.
    explicit FakeCastReceiver(const Options& options);
    ~FakeCastReceiver();

    FakeCastReceiver(const FakeCastReceiver&) = delete;
    FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

    int port() const { return _port; }
    int pid() const { return _pid; }

    // Ends the fake on purpose with signal, as a receiver that goes away.
    void kill(int signal);

    // One command (see the script), on the newest connection unless it names "conn".
    void command(const Json::Value& request);

    // Runs a command and waits until its bytes are written (a "sent" event).
    bool commandAndWait(const Json::Value& request, int timeoutMs = 10000);

    // The first event at or after index from that matches, waiting up to timeoutMs; a null
    // value when none came. found receives its index.
    Json::Value waitFor(const Match& match, int timeoutMs, size_t from = 0, size_t* found = nullptr);

    // Every event so far, oldest first.
    std::vector<Json::Value> events() const;

    // The frames received so far, of one namespace when given.
    std::vector<Json::Value> frames(const std::string& nameSpace = std::string()) const;

    // Matchers.
    static Match event(const std::string& name);
    static Match frameOn(const std::string& nameSpace);
    static Match frameOfType(const std::string& nameSpace, const std::string& type);

    // A self-signed certificate and key, name.pem and name.key in folder; a CA when ca is set.
    static bool makeCertificate(const std::string& folder, const std::string& name, bool ca = false);
    // A certificate signed by issuer (issuer.pem, issuer.key in the same folder).
    static bool makeSignedCertificate(const std::string& folder, const std::string& name, const std::string& issuer,
                                      bool ca = false);

private:
    void readEvents();

    std::unique_ptr<Poco::Pipe> _input;
    std::unique_ptr<Poco::Pipe> _output;
    std::unique_ptr<Poco::ProcessHandle> _process;
    int _pid = -1;
    std::atomic<int> _sentSignal{0}; // the signal the test ended it with, if any
    int _port = 0;
    std::thread _reader;

    mutable std::mutex _mutex; // guards _events
    std::condition_variable _changed;
    std::vector<Json::Value> _events;
    bool _ended = false;
};

} // namespace PelloroTest
