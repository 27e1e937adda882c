/*
 * Runs a Python script as a child process and turns the lines it prints into a growing list of
 * JSON events that a test can search. The constructor builds the arguments, launches the process,
 * starts the reader thread and blocks in a first waitFor. From then on readEvents appends to
 * _events under _mutex, while waitFor and events read under the same lock; indexes stay valid
 * because nothing is removed. The destructor reaps the child before it joins the reader. The
 * certificate helpers run openssl and need no object.
 */
#include "fakes/FakeCastReceiver.h"

#include "support/Command.h"
#include "support/ProgramEnd.h"

#include <Poco/Exception.h>
#include <Poco/PipeStream.h>

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace PelloroTest {

namespace {

std::string scriptPath()
{
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/fakes/cast_receiver.py";
}

// The payload is JSON text inside a JSON string, so it takes a second parse. A payload that is
// missing, unparsable or not an object gives an empty string, and the member lookup is reached
// only for an object.
std::string typeOf(const Json::Value& frame)
{
    Json::Value payload;
    Json::Reader reader;
    if (!reader.parse(frame["payload_utf8"].asString(), payload) || !payload.isObject())
        return std::string();
    return payload["type"].asString();
}

} // namespace

FakeCastReceiver::FakeCastReceiver(const Options& options)
{
    // A copy, because the paths of a certificate made here have to be filled in and the caller's
    // options are const.
    Options effective = options;
    if (effective.certificate.empty())
    {
        makeCertificate(effective.folder, "receiver");
        effective.certificate = effective.folder + "/receiver.pem";
        effective.key = effective.folder + "/receiver.key";
    }
    Poco::Process::Args args{scriptPath(), "--cert", effective.certificate, "--key", effective.key,
                             "--auth", effective.auth};
    if (!effective.host.empty())
        args.insert(args.end(), {"--host", effective.host});
    if (effective.port > 0)
        args.insert(args.end(), {"--port", std::to_string(effective.port)});
    if (effective.player)
        args.insert(args.end(), {"--player", "--player-seconds", std::to_string(effective.playerSeconds)});
    if (effective.noPong)
        args.push_back("--no-pong");
    if (effective.receiveBuffer > 0)
        args.insert(args.end(), {"--receive-buffer", std::to_string(effective.receiveBuffer)});
    if (!effective.deviceCertificate.empty())
    {
        args.insert(args.end(), {"--device-cert", effective.deviceCertificate, "--device-key", effective.deviceKey});
        for (const std::string& intermediate : effective.intermediates)
            args.insert(args.end(), {"--intermediate", intermediate});
    }
    _input.reset(new Poco::Pipe);
    _output.reset(new Poco::Pipe);
    // Debian's interpreter: the first python3 on PATH lacks pychromecast. A launcher must end
    // by executing it, so that the process id stays the interpreter's.
    std::string program = "/usr/bin/python3";
    if (!effective.launcher.empty())
    {
        // Both inserts go to the front, so the second lands before the first: a launcher {"a",
        // "b", "c"} runs a with the arguments b, c, /usr/bin/python3, then the script and its
        // options.
        args.insert(args.begin(), program);
        args.insert(args.begin(), effective.launcher.begin() + 1, effective.launcher.end());
        program = effective.launcher.front();
    }
    // With no pipe for standard error, the child's error output goes where the test's own does.
    _process.reset(new Poco::ProcessHandle(Poco::Process::launch(program, args, _input.get(), _output.get(), nullptr)));
    _pid = _process->id();
    // Started only after the launch has set up _output. By now the members declared after _reader,
    // such as the mutex and the event list, exist too.
    _reader = std::thread(&FakeCastReceiver::readEvents, this);
    // Slow on a busy machine: the interpreter loads protobuf, and signing runs openssl.
    const Json::Value listening = waitFor(event("listening"), 30000);
    // Null means that the time ran out or that the child's output ended first; _port then keeps
    // its 0.
    if (!listening.isNull())
        _port = listening["port"].asInt();
}

FakeCastReceiver::~FakeCastReceiver()
{
    // Writing to a child that is already gone can throw, and an exception must not leave a
    // destructor.
    try
    {
        Json::Value quit(Json::objectValue);
        quit["cmd"] = "quit";
        command(quit);
    }
    catch (...)
    {
    }
    _input->close();
    // Give it time to end by itself, then stop it by its id. It is waited for here, and only
    // here, so its end can be judged.
    int status = 0;
    // 500 polls 10 ms apart make about 5 s. With WNOHANG, waitpid returns 0 while the child runs
    // and its id once it is reaped; status means something only from then on.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i)
    {
        ended = ::waitpid(_pid, &status, WNOHANG) == _pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended)
    {
        ADD_FAILURE() << "cast_receiver.py did not end within 5 s of quit";
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
    }
    else
        expectOrderlyEnd("cast_receiver.py", status, {0}, _sentSignal.load());
    // Joined last: the reader blocks in getline until the output pipe reaches its end, which a
    // running child would hold off.
    _reader.join();
}

void FakeCastReceiver::kill(int signal)
{
    _sentSignal = signal;
    ::kill(_pid, signal);
}

void FakeCastReceiver::command(const Json::Value& request)
{
    // FastWriter puts the whole value on one line and ends it with a newline, so each command is
    // one line of input.
    Json::FastWriter writer;
    const std::string line = writer.write(request);
    _input->writeBytes(line.data(), static_cast<int>(line.size()));
}

bool FakeCastReceiver::commandAndWait(const Json::Value& request, int timeoutMs)
{
    // Taken before the command goes out, so that a quick answer is not missed and older "sent"
    // events do not count: with 7 events recorded, the search starts at index 7.
    const size_t from = events().size();
    command(request);
    const std::string kind = request["cmd"].asString();
    return !waitFor([&](const Json::Value& e) { return e["event"] == "sent" && e["what"] == kind; }, timeoutMs, from)
                .isNull();
}

// The matcher runs with _mutex held, so it must not call events() or frames(), which would lock it
// again. To look for the next match, pass the found index plus one as from.
Json::Value FakeCastReceiver::waitFor(const Match& match, int timeoutMs, size_t from, size_t* found)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // One fixed deadline for the whole call: events that do not match wake the wait but do not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t next = from;
    for (;;)
    {
        // next outlives the wait, so each event is tested once. From index 3 with 5 events
        // recorded, 3 and 4 are tested and the next wake-up continues at 5.
        for (; next < _events.size(); ++next)
        {
            if (match(_events[next]))
            {
                if (found)
                    *found = next;
                return _events[next];
            }
        }
        if (_ended || _changed.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            // One last look at what came with the wake-up.
            for (; next < _events.size(); ++next)
                if (match(_events[next]))
                {
                    if (found)
                        *found = next;
                    return _events[next];
                }
            return Json::Value();
        }
    }
}

std::vector<Json::Value> FakeCastReceiver::events() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
}

std::vector<Json::Value> FakeCastReceiver::frames(const std::string& nameSpace) const
{
    std::vector<Json::Value> result;
    // Filters a copy, so the lock is not held during the comparisons.
    for (const Json::Value& e : events())
        if (e["event"] == "frame" && (nameSpace.empty() || e["namespace"] == nameSpace))
            result.push_back(e);
    return result;
}

FakeCastReceiver::Match FakeCastReceiver::event(const std::string& name)
{
    return [name](const Json::Value& e) { return e["event"] == name; };
}

FakeCastReceiver::Match FakeCastReceiver::frameOn(const std::string& nameSpace)
{
    return [nameSpace](const Json::Value& e) { return e["event"] == "frame" && e["namespace"] == nameSpace; };
}

FakeCastReceiver::Match FakeCastReceiver::frameOfType(const std::string& nameSpace, const std::string& type)
{
    return [nameSpace, type](const Json::Value& e) {
        // The payload is parsed last, only for frames whose namespace already fits.
        return e["event"] == "frame" && e["namespace"] == nameSpace && typeOf(e) == type;
    };
}

bool FakeCastReceiver::makeCertificate(const std::string& folder, const std::string& name, bool ca)
{
    const std::string base = folder + "/" + name;
    const std::string extensions = ca ? " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign"
                                      : " -addext basicConstraints=critical,CA:FALSE";
    return runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + extensions +
                      " -keyout " + shellQuote(base + ".key") + " -out " + shellQuote(base + ".pem") +
                      " 2>/dev/null")
               .exitCode == 0;
}

bool FakeCastReceiver::makeSignedCertificate(const std::string& folder, const std::string& name,
                                             const std::string& issuer, bool ca)
{
    const std::string base = folder + "/" + name;
    const std::string issuerBase = folder + "/" + issuer;
    // The extensions go through a file because openssl x509 -req does not by default carry them
    // over from the request. The steps are chained with &&, so a failed one stops the rest. The
    // issuer's files must already exist, so a chain is made from the root down.
    const std::string extensions = base + ".ext";
    const std::string text = ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n"
                                : "basicConstraints=critical,CA:FALSE\n";
    return runCommand("printf " + shellQuote(text) + " > " + shellQuote(extensions) +
                      " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " +
                      shellQuote(base + ".key") + " -out " + shellQuote(base + ".csr") +
                      " 2>/dev/null && openssl x509 -req -days 2 -in " + shellQuote(base + ".csr") + " -CA " +
                      shellQuote(issuerBase + ".pem") + " -CAkey " + shellQuote(issuerBase + ".key") +
                      " -set_serial " + std::to_string(std::rand() + 2) + " -extfile " + shellQuote(extensions) +
                      " -out " + shellQuote(base + ".pem") + " 2>/dev/null")
               .exitCode == 0;
}

void FakeCastReceiver::readEvents()
{
    Poco::PipeInputStream stream(*_output);
    std::string line;
    while (std::getline(stream, line))
    {
        Json::Value value;
        Json::Reader reader;
        // A line that is not JSON is skipped and does not end the reading.
        if (!reader.parse(line, value))
            continue;
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(value);
        _changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Wakes waiters at once when the output ends, so that they need not sit out their deadline for
    // events that can no longer come.
    _ended = true;
    _changed.notify_all();
}

} // namespace PelloroTest
