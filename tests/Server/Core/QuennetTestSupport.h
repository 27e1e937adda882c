// Shared pieces of the Quennet tests: the Python reference client (quennet_client.py) and a
// delegate that records what a server reports. Used on the test's thread unless said otherwise.
#pragma once

#include "Server/Core/QuennetSecurity.h"
#include "Server/Core/QuennetServer.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TreePaths.h"

#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

inline std::string quennetClientScript()
{
    return sourcePath("tests/Server/Core/quennet_client.py");
}

// Debian's python3 with the websockets module; fails the test under CI when missing.
inline bool haveQuennetClient()
{
    static const bool found =
        runCommand("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1 && echo yes").output == "yes\n";
    return toolFound(found, "python3-websockets");
}

inline Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    reader.parse(text, value, false);
    return value;
}

// Records the callbacks of a Quennet server delegate, from any thread.
class RecordingDelegate : public Vantrell::Halvern::Quennet::Server::Delegate
{
public:
    struct Event
    {
        std::string kind; // "connected", "disconnected", "message"
        std::string sessionId;
        int reason = -1;
        Vantrell::Halvern::Quennet::Message message;
    };

    void onSessionConnected(const Vantrell::Foundation::String& sessionId) override
    {
        record(Event{"connected", sessionId.str(), -1, {}});
    }

    void onSessionDisconnected(const Vantrell::Foundation::String& sessionId,
                               Vantrell::Halvern::Quennet::Server::DisconnectReason reason) override
    {
        record(Event{"disconnected", sessionId.str(), int(reason), {}});
    }

    void onMessageReceived(const Vantrell::Foundation::String& sessionId,
                           const Vantrell::Halvern::Quennet::Message& message) override
    {
        record(Event{"message", sessionId.str(), -1, message});
    }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }

    std::vector<Event> eventsOf(const std::string& kind) const
    {
        std::vector<Event> result;
        for (const Event& event : events())
            if (event.kind == kind)
                result.push_back(event);
        return result;
    }

    // Waits until count events of kind have arrived; true when they have.
    bool waitFor(const std::string& kind, size_t count, int timeoutMs = 30000) const
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const Event& event : _events)
                n += event.kind == kind;
            return n >= count;
        });
    }

private:
    void record(const Event& event)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(event);
        _changed.notify_all();
    }

    mutable std::mutex _mutex; // guards _events
    mutable std::condition_variable _changed;
    std::vector<Event> _events;
};

inline Json::Value step(const std::string& action)
{
    Json::Value value(Json::objectValue);
    value["do"] = action;
    return value;
}

inline Json::Value step(const std::string& action, const std::string& key, const Json::Value& argument)
{
    Json::Value value = step(action);
    value[key] = argument;
    return value;
}

inline Json::Value steps(std::initializer_list<Json::Value> list)
{
    Json::Value value(Json::arrayValue);
    for (const Json::Value& item : list)
        value.append(item);
    return value;
}

inline Json::Value messageJson(const std::string& ns, const std::string& payload, const std::string& id = "m-1")
{
    Json::Value message(Json::objectValue);
    message["messageId"] = id;
    message["namespace"] = ns;
    message["payload"] = payload;
    return message;
}

// The Python client running a list of steps on one connection (session mode); its events are read line by
// line.
class QuennetClient
{
public:
    QuennetClient(const std::string& url, const Json::Value& steps)
        : _process({"/usr/bin/python3", quennetClientScript(), "session", url, Json::FastWriter().write(steps)})
    {
    }

    // The next event; a null value when none came within timeoutMs.
    Json::Value next(int timeoutMs = 30000)
    {
        std::string line;
        if (!_process.readLine(line, timeoutMs))
            return Json::Value();
        return parseJson(line);
    }

    // Events until one of kind (returned), or null after timeoutMs.
    Json::Value until(const std::string& kind, int timeoutMs = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return Json::Value();
            Json::Value event = next(left);
            if (event.isNull() || event["event"].asString() == kind)
                return event;
            seen.push_back(event);
        }
    }

    // The exit code once the client has printed everything and ended.
    int waitForExit(int timeoutMs = 15000)
    {
        while (!next(timeoutMs).isNull())
        {
        }
        return _process.stop(2000);
    }

    int stop() { return _process.stop(2000); }

    std::vector<Json::Value> seen; // events skipped by until()

private:
    ChildProcess _process;
};

// Stands in for a host's authentication: every session that says hello is user-1's, stored
// as its metadata under the empty key.
class AuthenticatingDelegate : public RecordingDelegate
{
public:
    explicit AuthenticatingDelegate(Vantrell::Halvern::Quennet::Server& server) : _server(server) {}

    void onSessionConnected(const Vantrell::Foundation::String& sessionId) override
    {
        if (authenticate)
            _server.getSessionMetaData<Info>(sessionId, Vantrell::Foundation::AutoPtr<Info>(new Info("user-1")));
        RecordingDelegate::onSessionConnected(sessionId);
    }

    std::atomic<bool> authenticate{true}; // false: sessions stay without a user

private:
    typedef Vantrell::Halvern::Network::QuennetSecurity::AuthenticationInfo Info;

    Vantrell::Halvern::Quennet::Server& _server;
};

} // namespace PelloroTest
