/*
 * Runs the Python receiver as a child process and talks to it over two one-way channels: JSON
 * lines written to a FIFO on its input, and JSON lines read from its output. A reader thread adds
 * what it reads to a list under _mutex and signals _changed, so waiting and querying work on that
 * list and not on the process. command() ties the channels together: it sends a numbered sync last
 * and waits for the report with that number. The port is set last in construction, so an early
 * return leaves ok() false.
 */
#include "fakes/airplay/FakeAirPlayReceiver.h"

#include "support/Command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace PelloroTest {

namespace {

std::string fakePath()
{
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/fakes/airplay/fake_receiver.py";
}

Json::Value parse(const std::string& line)
{
    Json::Value value;
    std::istringstream stream(line);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, stream, &value, &errors);
    return value;
}

} // namespace

FakeAirPlayReceiver::FakeAirPlayReceiver(const std::string& host, int port, const std::vector<std::string>& launcher,
                                         const std::vector<std::string>& options)
{
    const std::string fifo = _folder.file("commands");
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return;
    std::string command = "exec";
    for (const std::string& part : launcher)
        command += " " + shellQuote(part);
    command += " /usr/bin/python3 " + shellQuote(fakePath()) + " --auto --host " + shellQuote(host) + " --port " +
               std::to_string(port);
    for (const std::string& option : options)
        command += " " + shellQuote(option);
    command += " < " + shellQuote(fifo);
    _process.reset(new ChildProcess({"/bin/sh", "-c", command}));

    // The shell opens the FIFO for reading; until then a writer cannot open it. A busy machine
    // may take many seconds to start the interpreter: up to 30 s, as for the Cast fake.
    for (int attempt = 0; attempt < 3000 && _commands < 0; ++attempt)
    {
        // Without O_NONBLOCK this open would block for ever if the child died before opening its
        // end; with it the open fails at once and is tried again, up to 3000 times 10 ms apart.
        _commands = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (_commands < 0)
            usleep(10000);
    }
    if (_commands < 0)
        return;
    // Blocking again, or a full pipe would make the write in command() fail instead of wait.
    fcntl(_commands, F_SETFL, fcntl(_commands, F_GETFL) & ~O_NONBLOCK);

    std::string line;
    if (!_process->readLine(line, 30000))
        return;
    const Json::Value listening = parse(line);
    if (listening["event"].asString() != "listening")
        return;
    _reader = std::thread([this] { readReports(); });
    this->port = listening["port"].asInt();
}

FakeAirPlayReceiver::~FakeAirPlayReceiver()
{
    if (_commands >= 0)
    {
        const std::string quit = "{\"cmd\": \"quit\"}\n";
        if (write(_commands, quit.data(), quit.size()) < 0)
        {
            // The fake is gone already; stop() below reaps it.
        }
        close(_commands);
    }
    {
        // The reader sees this after at most one short read. It must be joined before stop(), as
        // it uses _process until it leaves its loop.
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;
    }
    if (_reader.joinable())
        _reader.join();
    if (_process)
        _process->stop(2000);
}

void FakeAirPlayReceiver::readReports()
{
    for (;;)
    {
        std::string line;
        // Short waits, so the destructor's request to end is seen soon.
        const auto start = std::chrono::steady_clock::now();
        const bool read = _process->readLine(line, 100);
        // A false answer long before the time limit is the end of the output.
        const bool atEnd = !read && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50);
        std::lock_guard<std::mutex> lock(_mutex);
        if (read)
        {
            _reports.push_back(parse(line));
            _changed.notify_all();
        }
        if (atEnd)
            _ended = true;
        if (_ended)
            break;
    }
    _changed.notify_all();
}

// Each call takes a new tag, so the answer to an earlier sync, still in the list, cannot satisfy
// this wait. _syncTag has no lock: commands must come from one thread.
bool FakeAirPlayReceiver::command(const Json::Value& command)
{
    if (_commands < 0)
        return false;
    Json::StreamWriterBuilder builder;
    // No indentation keeps the JSON on one line, as a newline ends a command.
    builder["indentation"] = "";
    const int tag = ++_syncTag;
    Json::Value sync;
    sync["cmd"] = "sync";
    sync["tag"] = tag;
    std::string text;
    if (!command.isNull())
        text = Json::writeString(builder, command) + "\n";
    text += Json::writeString(builder, sync) + "\n";
    if (write(_commands, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    return waitFor([tag](const Json::Value& report) {
        return report["event"].asString() == "sync" && report["tag"].asInt() == tag;
    });
}

bool FakeAirPlayReceiver::waitForReverseClosed(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // With one close already in the list, closed is 1 and only a second report gives true.
    const size_t closed = reports(event("reverse_closed")).size();
    const size_t errors = reports(event("error")).size();
    while (std::chrono::steady_clock::now() < end)
    {
        const auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        Json::Value ask;
        ask["cmd"] = "wait_reverse_closed";
        // The fake may wait this long twice (for the connection, then for its end): both stay
        // below the time command() waits for the fake's answer.
        ask["timeout"] = std::min(left, 4.0);
        if (!command(ask))
            return false;
        if (reports(event("reverse_closed")).size() > closed)
            return true;
        if (reports(event("error")).size() > errors)
            return false;
    }
    return false;
}

// Counts over the whole list, so reports that came before the call count too. match runs with
// _mutex held and must not call reports() or waitFor() on this object.
bool FakeAirPlayReceiver::waitFor(const Match& match, size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    const auto found = [&] {
        size_t matching = 0;
        for (const Json::Value& report : _reports)
            matching += match(report);
        return matching;
    };
    _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return found() >= count || _ended; });
    // Counted again, because the wait also stops when the output has ended or the time has run
    // out; enough reports by then still give true.
    return found() >= count;
}

std::vector<Json::Value> FakeAirPlayReceiver::reports(const Match& match)
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Json::Value> result;
    for (const Json::Value& report : _reports)
        if (match(report))
            result.push_back(report);
    return result;
}

FakeAirPlayReceiver::Match FakeAirPlayReceiver::event(const std::string& kind)
{
    return [kind](const Json::Value& report) { return report["event"].asString() == kind; };
}

FakeAirPlayReceiver::Match FakeAirPlayReceiver::request(const std::string& method, const std::string& path)
{
    return [method, path](const Json::Value& report) {
        return report["event"].asString() == "request" && report["method"].asString() == method &&
               report["path"].asString() == path;
    };
}

FakeAirPlayReceiver::Match FakeAirPlayReceiver::requestPath(const std::string& pathPrefix)
{
    // For "/play" both "/play" and "/playback-info" match; a path shorter than the prefix does
    // not.
    return [pathPrefix](const Json::Value& report) {
        return report["event"].asString() == "request" &&
               report["path"].asString().compare(0, pathPrefix.size(), pathPrefix) == 0;
    };
}

std::vector<std::string> headerNames(const Json::Value& message)
{
    std::vector<std::string> names;
    for (const Json::Value& header : message["headers"])
        names.push_back(header[0].asString());
    return names;
}

// The first header of that name wins, and case matters. The marker tells a missing header from an
// empty one.
std::string headerValue(const Json::Value& message, const std::string& name)
{
    for (const Json::Value& header : message["headers"])
        if (header[0].asString() == name)
            return header[1].asString();
    return "<absent>";
}

Json::Value stateEvent(const std::string& state, double position, double duration)
{
    Json::Value event;
    event["cmd"] = "event";
    event["plist"]["category"] = "video";
    event["plist"]["state"] = state;
    event["plist"]["params"]["duration"] = duration;
    event["plist"]["params"]["position"] = position;
    return event;
}

Json::Value scrubAnswer(double position, double duration)
{
    Json::Value rule;
    rule["cmd"] = "rule";
    rule["path"] = "/scrub";
    rule["method"] = "GET";
    // to_string writes six decimals: position 12.5 and duration 60 give "duration: 60.000000",
    // then "position: 12.500000".
    rule["body"] = "duration: " + std::to_string(duration) + "\nposition: " + std::to_string(position) + "\n";
    return rule;
}

} // namespace PelloroTest
