// Shared pieces of the Quennet tests: the Python reference client (quennet_client.py) and a
// delegate that records what a server reports. Used on the test's thread unless said otherwise.
#pragma once

#include "Server/Core/QuennetServer.h"
#include "support/Command.h"

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

inline std::string quennetClientScript()
{
    return std::string(PELLORO_TEST_DIR) + "/quennet_client.py";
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

} // namespace PelloroTest
