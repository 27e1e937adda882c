/*
 * Runs the Python tracker as a child process and exchanges files with it in a temporary folder:
 * JSON control files go in, and a log of requests comes back. The constructor needs the
 * certificate before it can start the process, then blocks until "ready" is printed; a failure on
 * the way leaves ok() false. The setters just replace control files, and requests() reads the log
 * afresh, so no thread or lock is needed here.
 */
#include "fakes/tracker/FakeTracker.h"

#include "support/Command.h"
#include "support/Wait.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace PelloroTest {

namespace {

std::string fakePath()
{
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/fakes/tracker/fake_tracker.py";
}

} // namespace

// The address goes into subjectAltName too, because TLS clients check an IP address against that
// list. -nodes leaves the key without a passphrase, so nothing prompts for one.
bool FakeTracker::makeCertificate(const std::string& folder, const std::string& address)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -keyout " +
                                shellQuote(folder + "/key.pem") + " -out " + shellQuote(folder + "/cert.pem") +
                                " -subj " + shellQuote("/CN=" + address) + " -addext " +
                                shellQuote("subjectAltName=IP:" + address) + " 2>/dev/null";
    return runCommand(command).exitCode == 0;
}

FakeTracker::FakeTracker(const std::string& address, const std::vector<std::string>& launcher)
    : _address(address), _replies(Json::objectValue)
{
    if (!haveTool("openssl") || !makeCertificate(_folder.path(), address))
        return;
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {"/usr/bin/python3", fakePath(), "--address", address, "--cert", _folder.file("cert.pem"),
                             "--key", _folder.file("key.pem"), "--control", _folder.path()});
    _process.reset(new ChildProcess(argv));
    std::string line;
    // A busy machine may take seconds to start the interpreter.
    _ready = _process->readLine(line, 30000) && line == "ready";
}

FakeTracker::~FakeTracker()
{
    if (_process)
        _process->stop();
}

void FakeTracker::writeControl(const std::string& name, const Json::Value& value)
{
    // Written aside and renamed, so the fake never reads half a file.
    const std::string path = _folder.file(name);
    {
        // The inner block closes the stream, and so flushes it, before the rename puts the file in
        // place.
        std::ofstream file(path + ".new");
        file << Json::FastWriter().write(value);
    }
    std::rename((path + ".new").c_str(), path.c_str());
}

void FakeTracker::setReply(const std::string& method, int status, const std::string& contentType,
                           const std::string& body, int holdMs)
{
    Json::Value reply;
    reply["status"] = status;
    reply["content_type"] = contentType;
    reply["body"] = body;
    reply["hold_ms"] = holdMs;
    // The file is rewritten whole, so _replies keeps the earlier methods: after replies for "a"
    // and then "b", it holds both.
    _replies[method] = reply;
    writeControl("replies.json", _replies);
}

void FakeTracker::setResolveReply(int status, const std::string& contentType, const std::string& body, int holdMs)
{
    Json::Value reply;
    reply["status"] = status;
    reply["content_type"] = contentType;
    reply["body"] = body;
    reply["hold_ms"] = holdMs;
    writeControl("resolve.json", reply);
}

void FakeTracker::setConfiguration(const Json::Value& plist, const std::string& lastModified)
{
    Json::Value config;
    config["plist"] = plist;
    config["last_modified"] = lastModified;
    writeControl("config.json", config);
}

std::vector<Json::Value> FakeTracker::requests() const
{
    std::vector<Json::Value> result;
    std::ifstream file(_folder.file("requests.jsonl"));
    std::string line;
    while (std::getline(file, line))
    {
        Json::Value value;
        Json::Reader reader;
        // A last line still being written does not parse and is skipped; a later call reads it
        // whole. With no log yet the result is empty.
        if (reader.parse(line, value, false))
            result.push_back(value);
    }
    return result;
}

// count is the total since the start: after two requests, waiting for one more takes 3.
bool FakeTracker::waitForRequests(size_t count, int timeoutMs) const
{
    return waitUntil([&] { return requests().size() >= count; }, timeoutMs);
}

} // namespace PelloroTest
