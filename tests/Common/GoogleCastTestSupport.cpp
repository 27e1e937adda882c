/*
 * Sets up the process for the Cast tests and gives them a recording delegate and frame helpers. A
 * global environment points the home variables at a temporary directory before the tests run. The
 * delegate's callbacks store what they receive under one mutex and signal a condition variable, on
 * which test threads wait with a time limit. The helpers build, serialise and read frames without
 * touching that state.
 */
#include "GoogleCastTestSupport.h"

#include <json/reader.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>

using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Message;

namespace PelloroTest {

namespace {

// Static initialisation registers the environment before main runs the tests. GoogleTest owns the
// object and deletes it, so nothing here may.
[[maybe_unused]] CastTestEnvironment* const environment =
    static_cast<CastTestEnvironment*>(::testing::AddGlobalTestEnvironment(new CastTestEnvironment));

std::string homePath;

} // namespace

void CastTestEnvironment::SetUp()
{
    // Before any thread of ours runs: the environment is not safe to change beside readers.
    _home.reset(new TempDir);
    homePath = _home->path();
    setenv("HOME", homePath.c_str(), 1);
    setenv("XDG_DATA_HOME", (homePath + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (homePath + "/state").c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);
}

void CastTestEnvironment::TearDown()
{
    _home.reset();
}

const std::string& CastTestEnvironment::home()
{
    return homePath;
}

void RecordingDelegate::onConnectionInterrupted(Connection&)
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_interruptions;
    _changed.notify_all();
}

void RecordingDelegate::onMessageReceived(Connection& connection, const Message& message)
{
    // The hook is copied under the lock but called after its release, so it may call messages() or
    // setHook() without deadlock. A waiter can wake before the hook has finished.
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back(message);
        _changed.notify_all();
        hook = _hook;
    }
    if (hook)
        hook(connection, message);
}

void RecordingDelegate::setHook(const Hook& hook)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _hook = hook;
}

bool RecordingDelegate::waitForMessages(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // Counts run from the delegate's construction, not from this call, so messages that came
    // earlier satisfy the wait at once. False means the time ran out.
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _messages.size() >= count; });
}

bool RecordingDelegate::waitForInterruptions(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _interruptions >= count; });
}

std::vector<Message> RecordingDelegate::messages()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
}

int RecordingDelegate::interruptions()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _interruptions;
}

Poco::Net::SocketAddress localAddress(int port)
{
    return Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port));
}

std::string frameType(const Json::Value& frame)
{
    Json::Value payload;
    Json::Reader reader;
    // Unparsable or non-object payloads give an empty string, as does an object without a type.
    if (!reader.parse(frame["payload_utf8"].asString(), payload) || !payload.isObject())
        return std::string();
    return payload["type"].asString();
}

std::string frameHex(const Message& message)
{
    Vantrell::Foundation::Vector<unsigned char> bytes;
    // Reserves four bytes for the length, which is known only after serialising. It is big-endian
    // and excludes itself: a 300-byte message starts 00 00 01 2c.
    bytes.get().assign(4, 0);
    Connection::serializeMessage(message, bytes);
    const size_t length = bytes.size() - 4;
    bytes[0] = static_cast<unsigned char>(length >> 24);
    bytes[1] = static_cast<unsigned char>(length >> 16);
    bytes[2] = static_cast<unsigned char>(length >> 8);
    bytes[3] = static_cast<unsigned char>(length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes)
    {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

Message testMessage(const std::string& type)
{
    Message message;
    message.sourceId = "receiver-0";
    message.destinationId = "sender-pelloro";
    message.nameSpace = "urn:x-cast:com.example.test";
    Json::Value payload(Json::objectValue);
    payload["type"] = type;
    return message.setJsonPayload(payload);
}

double processCpuSeconds()
{
    timespec now{};
    // Covers all threads and excludes time asleep, so the difference of two readings shows busy
    // waiting.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

} // namespace PelloroTest
