/*
 * Checks WebSocket framing at the byte level over loopback connections. In the framing tests an
 * HTTP server upgrades a request and runs a script set by the test on its WebSocket, while the
 * test body plays a raw TCP client that writes or takes apart frames by hand. What the script saw
 * comes back through an outcome guarded by a mutex, so a test sets its script, connects, exchanges
 * bytes and then collects the outcome, in that order. The client role is tried against an echo
 * server in a Python child process, and the last test needs no connection.
 */
#include "HTTPTestSupport.h"
#include "QuennetTestSupport.h"

#include "Server/Core/WebSocket.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHTTPServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using Vantrell::Foundation::Vector;
using Vantrell::Halvern::Network::WebSocket;
using namespace PelloroTest;

namespace {

// What the server side did with one connection.
struct Outcome
{
    // Still false in what wait() returns when the time ran out, which tells a stuck server from
    // one that finished.
    bool done = false;
    // Starts at -1 because 0 is a real result, for an empty frame or a closed connection.
    int length = -1;
    int flags = -1;
    std::vector<unsigned char> payload;
    // Filled from WebSocketException only. Any other Poco exception leaves it at 0 and sets just
    // the error text.
    int errorCode = 0;
    std::string error;
};

// Upgrades requests for "/ws" and runs the test's script on the WebSocket.
class ScriptFactory : public Vantrell::Halvern::Network::HTTPRequestHandlerFactory
{
public:
    // Called on a server thread without taking the mutex, so it must be set before connect() sends
    // the request that runs it. Whatever it captures by reference has to live until wait() has
    // returned.
    std::function<void(WebSocket&, Outcome&)> script;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        return request.getURI() == "/ws" ? new Handler(*this) : nullptr;
    }

    // Takes the outcome out and resets it, so the next connection starts with done at false. A
    // second call for the same connection would wait the full ten seconds and return an unfinished
    // outcome.
    Outcome wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The handler may have finished before the test gets here. The predicate is checked before
        // sleeping, so a notification that came too early is not lost.
        _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _outcome.done; });
        Outcome outcome = _outcome;
        _outcome = Outcome();
        return outcome;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(ScriptFactory& factory) : _factory(factory) {}

        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            // The script fills this local copy without a lock; the shared one is touched only at
            // the end.
            Outcome outcome;
            try
            {
                WebSocket webSocket(request, response);
                _factory.script(webSocket, outcome);
                // The cast picks the shutdown() of the plain stream socket rather than one that
                // WebSocket declares.
                static_cast<Poco::Net::StreamSocket&>(webSocket).shutdown();
            }
            catch (const Poco::Net::WebSocketException& exc)
            {
                // This handler has to come before the one for Poco::Exception, its base class, or
                // the code would be lost.
                outcome.errorCode = exc.code();
                outcome.error = exc.displayText();
            }
            catch (const Poco::Exception& exc)
            {
                outcome.error = exc.displayText();
            }
            // The outcome is published in one step with done already set, so wait() cannot return
            // a half-filled one.
            std::lock_guard<std::mutex> lock(_factory._mutex);
            outcome.done = true;
            _factory._outcome = outcome;
            _factory._changed.notify_all();
        }

    private:
        ScriptFactory& _factory;
    };

    std::mutex _mutex; // guards _outcome
    std::condition_variable _changed;
    Outcome _outcome;
};

class WebSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        prepareHTTPServerTests();
        factory = new ScriptFactory();
        http = new LoopbackHTTPServer();
        http->registerFactory(factory);
        port = http->startAndWait();
        // A fatal failure in SetUp() skips the test body, but TearDown() still runs, which is why
        // it checks http before using it.
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        if (http)
            http->stopServer();
    }

    // A raw connection through the handshake; what the server sent after its header is kept.
    Poco::Net::StreamSocket connect()
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        // A frame that does not arrive ends in a timeout exception instead of a test that hangs.
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string header;
        char c;
        // Reads one byte at a time to stop right behind the blank line. A larger read could
        // swallow the start of the first frame, which the server may send directly after its
        // header.
        while (header.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1)
            header += c;
        EXPECT_EQ(header.substr(0, 12), "HTTP/1.1 101") << header;
        return socket;
    }

    // One receive may return only part of a large frame, so this loops until count bytes are
    // there. If the peer closes first, the result is shorter than count. A count of 0 does not
    // touch the socket.
    static std::vector<unsigned char> readExactly(Poco::Net::StreamSocket& socket, size_t count)
    {
        std::vector<unsigned char> bytes(count);
        size_t got = 0;
        while (got < count)
        {
            const int n = socket.receiveBytes(bytes.data() + got, static_cast<int>(count - got));
            if (n <= 0)
                break;
            got += n;
        }
        bytes.resize(got);
        return bytes;
    }

    // Builds a frame as a client has to send it. The flags become the first byte: 0x82 is the
    // final-fragment bit 0x80 with opcode 2, binary.
    static std::vector<unsigned char> maskedFrame(int flags, const std::vector<unsigned char>& payload)
    {
        std::vector<unsigned char> frame = {static_cast<unsigned char>(flags)};
        const size_t size = payload.size();
        if (size < 126)
        {
            // The high bit announces a masking key; the low seven hold the length, so 120 gives
            // 0xf8.
            frame.push_back(static_cast<unsigned char>(0x80 | size));
        }
        else if (size < 65536)
        {
            frame.push_back(0x80 | 126);
            // The marker 126 is followed by 16 bits, high byte first: 200 is sent as 0xfe 0x00
            // 0xc8.
            frame.push_back(static_cast<unsigned char>(size >> 8));
            frame.push_back(static_cast<unsigned char>(size));
        }
        else
        {
            frame.push_back(0x80 | 127);
            // The marker 127 is followed by 64 bits, high byte first: 1 MiB is sent as 00 00 00 00
            // 00 10 00 00.
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(size) >> shift));
        }
        // The four bytes differ, so applying the key at a wrong offset would spoil the payload.
        const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.insert(frame.end(), mask, mask + 4);
        for (size_t i = 0; i < size; ++i)
            frame.push_back(payload[i] ^ mask[i % 4]);
        return frame;
    }

    static std::vector<unsigned char> pattern(size_t size)
    {
        std::vector<unsigned char> bytes(size);
        // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, the values repeat only after 256
        // bytes, so a lost or shifted byte shows up in a comparison.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        return bytes;
    }

    ScriptFactory* factory = nullptr; // owned by the server's factory list
    // Reference counted: a start attempt may hold it a little longer.
    Vantrell::Foundation::AutoPtr<LoopbackHTTPServer> http;
    int port = -1;
};

} // namespace

TEST_F(WebSocketTest, ServerFramesTakeTheShortestLengthFormUnmasked)
{
    // The edges of the three length forms: 125 is the last to fit in seven bits, 126 and 65535
    // bound the 16-bit form, and 65536 is the first to need 64 bits.
    const std::vector<size_t> sizes = {0, 125, 126, 65535, 65536};
    factory->script = [&](WebSocket& webSocket, Outcome&) {
        for (size_t size : sizes)
        {
            const std::vector<unsigned char> payload = pattern(size);
            webSocket.sendFrame(payload.data(), static_cast<int>(size), WebSocket::FRAME_BINARY);
        }
    };
    Poco::Net::StreamSocket socket = connect();
    for (size_t size : sizes)
    {
        const std::vector<unsigned char> head = readExactly(socket, 2);
        ASSERT_EQ(head.size(), 2u);
        EXPECT_EQ(head[0], 0x82);
        EXPECT_EQ(head[1] & 0x80, 0) << "masked frame of " << size;
        size_t announced = head[1] & 0x7f;
        if (announced == 126)
        {
            const std::vector<unsigned char> extended = readExactly(socket, 2);
            // For 65535 both bytes are 0xff, and 255 << 8 | 255 restores it.
            announced = size_t(extended[0]) << 8 | extended[1];
            EXPECT_GE(size, 126u);
            EXPECT_LT(size, 65536u);
        }
        else if (announced == 127)
        {
            const std::vector<unsigned char> extended = readExactly(socket, 8);
            // Clears the marker 127, which would otherwise be shifted into the length.
            announced = 0;
            for (unsigned char byte : extended)
                announced = announced << 8 | byte;
            EXPECT_GE(size, 65536u);
        }
        else
        {
            EXPECT_LT(size, 126u);
        }
        EXPECT_EQ(announced, size);
        // Reading the whole payload also moves the stream on to the head of the next frame.
        EXPECT_EQ(readExactly(socket, size), pattern(size)) << size;
    }
    EXPECT_TRUE(factory->wait().error.empty());
}

TEST_F(WebSocketTest, FramesFromARawClient)
{
    enum Read
    {
        INTO_100_BYTES,
        INTO_VECTOR
    };
    struct Case
    {
        const char* name;
        std::vector<unsigned char> sent;
        bool closeAfter;
        Read read;
        int length;       // expected payload length, when no error
        int flags;        // expected flags, when no error
        int errorCode;    // expected WebSocketException code, 0 for none
    };
    const std::vector<unsigned char> mebibyte = pattern(1024 * 1024);
    // 0x8a announces ten masked bytes, but only three follow the four-byte key before the
    // connection closes.
    std::vector<unsigned char> cutShort = {0x82, 0x8a, 1, 2, 3, 4, 9, 9, 9};
    // The length field reads 2^32. A reader that kept only its low 32 bits would take the frame
    // for an empty one. The payload is not sent, so the refusal must come from the header alone.
    std::vector<unsigned char> fourGiB = {0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
    std::vector<unsigned char> tooLarge = {0x82, 0xff, 0, 0, 0, 0, 1, 0, 0, 1, 1, 2, 3, 4}; // 16 MiB + 1
    // Payloads of 120 and 200 bytes overrun the buffer through the 7-bit and the 16-bit length
    // form, and 100 bytes fill it exactly. Closing between frames is a normal end with length and
    // flags 0; closing inside one is an error.
    const std::vector<Case> cases = {
        {"120 bytes into 100", maskedFrame(0x82, pattern(120)), false, INTO_100_BYTES, 0, 0, 10},
        {"200 bytes into 100", maskedFrame(0x82, pattern(200)), false, INTO_100_BYTES, 0, 0, 10},
        {"100 bytes into 100", maskedFrame(0x82, pattern(100)), false, INTO_100_BYTES, 100, 0x82, 0},
        {"1 MiB into a vector", maskedFrame(0x82, mebibyte), false, INTO_VECTOR, 1024 * 1024, 0x82, 0},
        {"unmasked empty frame", {0x82, 0x00}, false, INTO_VECTOR, 0, 0x82, 0},
        {"ping with its flags", maskedFrame(0x89, pattern(4)), false, INTO_VECTOR, 4, 0x89, 0},
        {"closed between frames", {}, true, INTO_VECTOR, 0, 0, 0},
        {"closed inside a frame", cutShort, true, INTO_VECTOR, 0, 0, 11},
        {"a frame announcing 4 GiB", fourGiB, false, INTO_VECTOR, 0, 0, 10},
        {"a frame over 16 MiB", tooLarge, false, INTO_VECTOR, 0, 0, 10},
    };
    for (const Case& c : cases)
    {
        factory->script = [&](WebSocket& webSocket, Outcome& outcome) {
            int flags = -1;
            if (c.read == INTO_100_BYTES)
            {
                unsigned char buffer[100];
                // The overload for a fixed buffer returns the payload length. If it throws, the
                // lines after it are skipped, so length and flags are compared only for cases
                // without an error.
                outcome.length = webSocket.receiveFrame(buffer, sizeof(buffer), flags);
                outcome.payload.assign(buffer, buffer + std::max(outcome.length, 0));
            }
            else
            {
                Vector<unsigned char> payload;
                payload.pushBack(42); // replaced, not appended to
                webSocket.receiveFrame(payload, flags);
                outcome.length = static_cast<int>(payload.size());
                outcome.payload = payload.get();
            }
            outcome.flags = flags;
        };
        Poco::Net::StreamSocket socket = connect();
        if (!c.sent.empty())
            socket.sendBytes(c.sent.data(), static_cast<int>(c.sent.size()));
        // Closes only the sending direction, so the server sees the end of the stream while the
        // socket itself stays open.
        if (c.closeAfter)
            socket.shutdownSend();
        const Outcome outcome = factory->wait();
        // Stops the whole test, because a handler that finished late could publish its outcome
        // into the next case.
        ASSERT_TRUE(outcome.done) << c.name;
        EXPECT_EQ(outcome.errorCode, c.errorCode) << c.name << ": " << outcome.error;
        if (c.errorCode == 0)
        {
            EXPECT_EQ(outcome.length, c.length) << c.name;
            EXPECT_EQ(outcome.flags, c.flags) << c.name;
            if (c.length > 0)
            {
                EXPECT_EQ(outcome.payload, pattern(c.length)) << c.name;
            }
        }
    }
}

TEST_F(WebSocketTest, ClientFramesAreMaskedForAPythonServer)
{
    if (!haveQuennetClient())
        GTEST_SKIP() << "python3-websockets is needed";
    // Python's server refuses unmasked client frames, so an echo shows ours are masked.
    ChildProcess echo({"/usr/bin/python3", quennetClientScript(), "echo"});
    std::string line;
    ASSERT_TRUE(echo.readLine(line, 15000));
    const int echoPort = parseJson(line)["port"].asInt();
    ASSERT_GT(echoPort, 0) << line;

    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(echoPort));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    WebSocket webSocket(session, request, response);
    EXPECT_EQ(webSocket.mode(), WebSocket::WS_CLIENT);
    webSocket.setReceiveTimeout(Poco::Timespan(10, 0));
    // One size takes the shortest length form and the other the longest.
    for (size_t size : {5u, 65536u})
    {
        const std::vector<unsigned char> sent = pattern(size);
        webSocket.sendFrame(sent.data(), static_cast<int>(size), WebSocket::FRAME_BINARY);
        Vector<unsigned char> received;
        int flags = 0;
        // The overload for a vector returns the frame's first byte, not a length: the answer is
        // 0x82 for both sizes, and the length is that of the vector.
        EXPECT_EQ(webSocket.receiveFrame(received, flags), 0x82);
        EXPECT_EQ(received.get(), sent);
    }
    webSocket.shutdown();
    echo.stop();
}

TEST_F(WebSocketTest, OnlyWebSocketImplementationsCanBeWrapped)
{
    Poco::Net::StreamSocket plain;
    // A try block instead of EXPECT_THROW lets the message be checked as well as the type.
    try
    {
        WebSocket wrapped(plain);
        ADD_FAILURE() << "a plain socket was taken";
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        EXPECT_NE(exc.displayText().find("Cannot assign incompatible socket"), std::string::npos) << exc.displayText();
    }
    // This is the key that connect() sends, paired with the accept value that a server has to
    // answer it with.
    EXPECT_EQ(WebSocket::acceptForKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
