/*
 * Turns one method call into a JSON POST and its reply into a TrackerError. callMethod() builds
 * the request object and reads the reply; sendRequest() runs the HTTP exchange in between. Each
 * exchange is registered by add(), publishes its socket in connected(), and leaves through
 * remove() on success and failure alike. Meanwhile interruptAllCalls() may mark and wake it from
 * another thread, so the list of calls and the guarded fields of a Call are touched only under
 * _cs.
 */
#include "Networking/TrackerService/TrackerMethodCall.h"

#include "Networking/TrackerService/TrackerLogText.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <json/reader.h>

#include <istream>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

using Foundation::String;

namespace {

typedef Poco::ScopedLock<Poco::Mutex> ScopedLock;

const char* const METHOD_PATH = "/method";
const char* const JSON_CONTENT_TYPE = "application/json";
const char* const SEPARATOR = "======================================";

} // namespace

Foundation::List<TrackerMethodCall::CallPtr> TrackerMethodCall::_clientSessions;
Poco::Mutex TrackerMethodCall::_cs;

TrackerError TrackerMethodCall::callMethod(const bool& secure, const String& method, const Json::Value& params,
                                           Json::Value& result)
{
    result = Json::Value();
    // Works on a copy, so the caller's params stay as they were; members called name or version
    // are overwritten. Method "m" with {"a":1} is sent as {"a":1,"name":"m","version":100}.
    Json::Value request = params;
    request["name"] = method.str();
    request["version"] = PROTOCOL_VERSION;

    String response;
    const TrackerError error = sendRequest(secure, Core::JsonWriter::compact(request), response);
    if (error.code != TRACKER_OK)
        return error;

    Json::Reader reader;
    if (!reader.parse(response.str(), result, false))
        return TrackerError(TRACKER_MALFORMED_REPLY, "Json parsing failed!");

    // On a non-const value operator[] adds a missing member as null. A reply without errorCode
    // therefore counts as success, and result then holds a null errorCode.
    const Json::Value& errorCode = result["errorCode"];
    if (errorCode.isNull())
        return TrackerError(TRACKER_OK);
    const TrackerErrorCode code = errorCode.asInt();
    TAVR_DEBUG("%s: %s", "errorCode", code != TRACKER_OK ? "failed" : "succeeded");
    String description;
    if (result.isMember("description") && !result["description"].isNull())
    {
        description = result["description"].asString();
        TAVR_DEBUG("%s: %s", "description", description.c_str());
    }
    return TrackerError(code, description);
}

TrackerError TrackerMethodCall::sendRequest(const bool& secure, const String& request, String& response)
{
    const Foundation::Vector<String> hosts(Core::InfoUtil::instance().trackerServerAddresses());
    if (hosts.get().empty())
    {
        TAVR_ERROR("None of tracker servers responded!");
        return TrackerError(TRACKER_NOT_RESPONDING, "Server is not responding");
    }
    // Only the first host is asked: the list is an order of preference kept by the maker.
    const String host = hosts.get().front();
    const int port = secure ? SECURE_PORT : PLAIN_PORT;
    TAVR_DEBUG("%s", SEPARATOR);
    TAVR_DEBUG("Attempting connection to:\n%s:%d", host.c_str(), port);
    TAVR_DEBUG("%s", SEPARATOR);

    // Declared outside the try so that the handlers can deregister it; it is still null if the
    // failure came before new Call().
    CallPtr call;
    try
    {
        Poco::URI uri;
        uri.setScheme(secure ? "https" : "http");
        uri.setHost(host);
        uri.setPort(static_cast<unsigned short>(port));
        call = new Call();
        call->session = Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri);
        // Registered before sendRequest() opens the connection, so an interrupt during a slow
        // connect still reaches the call: it leaves the mark that connected() tests.
        add(call);

        Poco::Net::HTTPRequest httpRequest(Poco::Net::HTTPRequest::HTTP_POST, METHOD_PATH,
                                           Poco::Net::HTTPMessage::HTTP_1_1);
        httpRequest.setContentLength(static_cast<std::streamsize>(request.size()));
        TAVR_DEBUG("Sending request:\n%s", maskedForLog(request).c_str());
        std::ostream& body = call->session->sendRequest(httpRequest);
        connected(call);
        body << request.str();
        body.flush();
        checkInterrupted(call);

        Poco::Net::HTTPResponse httpResponse;
        std::istream& replyBody = call->session->receiveResponse(httpResponse);
        checkInterrupted(call);
        const std::string status = std::to_string(static_cast<int>(httpResponse.getStatus())) + " " +
                                   httpResponse.getReason();
        TAVR_DEBUG("HTTP status        : %s", status.c_str());
        TAVR_DEBUG("HTTP content type  : %s", httpResponse.getContentType().c_str());
        TAVR_DEBUG("HTTP content length: %d", static_cast<int>(httpResponse.getContentLength()));
        TAVR_DEBUG("HTTP version       : %s", httpResponse.getVersion().c_str());
        TAVR_DEBUG("Transfer encoding  : %s", httpResponse.getTransferEncoding().c_str());

        // The whole header value is compared, so one with a charset parameter is refused too. The
        // HTTP status is only logged: a JSON body under an error status goes on to callMethod().
        if (httpResponse.getContentType() != JSON_CONTENT_TYPE)
        {
            TAVR_ERROR("wrong content type, expected 'application/json'");
            remove(call);
            return TrackerError(TRACKER_WRONG_CONTENT_TYPE, "Wrong content type");
        }
        for (const auto& header : httpResponse)
            TAVR_DEBUG("parameter: %s = %s", header.first.c_str(), header.second.c_str());

        // A failure while the body arrives is not raised: what came so far is the reply,
        // and a body cut short fails to parse.
        std::string text;
        try
        {
            char block[4096];
            while (replyBody.read(block, sizeof(block)) || replyBody.gcount() > 0)
                text.append(block, static_cast<size_t>(replyBody.gcount()));
        }
        catch (const Poco::Exception&)
        {
        }
        response = text;
        TAVR_DEBUG("Received response:\n%s\n", maskedForLog(response).c_str());
        remove(call);
        return TrackerError(TRACKER_OK);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while connecting to the server: %s", e.displayText().c_str());
        if (call)
            remove(call);
        return TrackerError(TRACKER_CONNECTION_ERROR, e.displayText());
    }
    catch (...)
    {
        // Anything that is not a Poco exception goes on to the caller, but first the call leaves
        // the list and its descriptor is closed.
        if (call)
            remove(call);
        throw;
    }
}

void TrackerMethodCall::add(CallPtr call)
{
    ScopedLock lock(_cs);
    _clientSessions.get().push_back(call);
}

// Also works for a call that interruptAllCalls() has already dropped from the list: nothing is
// erased, and the descriptor is still closed. Closing under _cs keeps an interrupt from shutting
// down a number the system has since given to another connection.
void TrackerMethodCall::remove(CallPtr call)
{
    ScopedLock lock(_cs);
    _clientSessions.get().remove(call);
    if (call->wakeDescriptor >= 0)
    {
        ::close(call->wakeDescriptor);
        call->wakeDescriptor = -1;
    }
}

void TrackerMethodCall::connected(CallPtr call)
{
    // Testing the mark and publishing the descriptor under one lock leaves no gap: an interrupt
    // comes either before, and raises here, or after, and finds the descriptor. The duplicate
    // refers to the same socket, so shutting it down ends the original connection too. If dup()
    // fails, the value stays -1 and only the mark can stop the call.
    ScopedLock lock(_cs);
    if (call->interrupted)
        throw Poco::Net::ConnectionAbortedException("Tracker call interrupted");
    const int descriptor = call->session->socket().impl()->sockfd();
    if (descriptor >= 0)
        call->wakeDescriptor = ::dup(descriptor);
}

void TrackerMethodCall::checkInterrupted(CallPtr call)
{
    ScopedLock lock(_cs);
    if (call->interrupted)
        throw Poco::Net::ConnectionAbortedException("Tracker call interrupted");
}

void TrackerMethodCall::interruptAllCalls()
{
    ScopedLock lock(_cs);
    for (CallPtr call : _clientSessions.get())
    {
        call->interrupted = true;
        // Shut down, not closed: the call's own thread still uses the connection and closes
        // it itself. A call still connecting notices the mark once connected.
        if (call->wakeDescriptor >= 0)
            ::shutdown(call->wakeDescriptor, SHUT_RDWR);
    }
    // Each woken thread still runs remove() for itself, so no descriptor is lost here.
    // callsInFlight() drops to 0 at once, even while those threads are finishing, and calls that
    // register later are not affected.
    _clientSessions.get().clear();
}

int TrackerMethodCall::callsInFlight()
{
    ScopedLock lock(_cs);
    return static_cast<int>(_clientSessions.get().size());
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
