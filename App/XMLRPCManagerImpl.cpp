/*
 * Carries one call from its XML request to a callback. call() files a State under a new id and
 * hands it to a worker; perform() does the exchange there and leaves a result or an error, and
 * complete(), back on the main loop, runs the matching callback and deletes the State. The set of
 * states belongs to the main loop's thread, where cancel() looks calls up. A cancelled call takes
 * the same way to its end, so a State is freed in one place only.
 */
#include "App/XMLRPCManagerImpl.h"

#include "Common/MainLoop.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/XMLReader.h"

#include <Poco/Exception.h>
#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/XML/XMLWriter.h>

#include <libxml/xmlreader.h>

#include <cstdio>
#include <sstream>

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

using Foundation::String;
using Foundation::XMLReader;

namespace {

const Poco::XML::XMLString NO_NAME;
const char* const MALFORMED = "Malformed XML-RPC response";

// libxml2's parser option that substitutes entities (the reader keeps them unexpanded anyway).
const int XML_OPTIONS = 2;

// A self-closing element has no end node in libxml2's reader, so callers test isEmptyElement()
// before they step inside one.
bool atEnd(const XMLReader& reader)
{
    return reader.nodeType() == XML_READER_TYPE_END_ELEMENT;
}

// A fault's value: the error when it is a struct naming a code or a string, else nothing.
std::unique_ptr<Error> faultError(const Value& fault)
{
    // Either name is enough and the missing one takes its default; with neither, parseResponse()
    // reports a malformed answer.
    if (!fault.hasKey("faultCode") && !fault.hasKey("faultString"))
        return nullptr;
    const Value none;
    const Value noText = Value(String());
    return std::unique_ptr<Error>(new Error(Error::KIND_XMLRPC, fault.get("faultCode", none).asInteger(),
                                            fault.get("faultString", noText).asString()));
}

} // namespace

int ManagerImpl::call(SessionPtr session, const String& path, const String& methodName, const Values& params,
                      ResultCallback onResult, ErrorCallback onError)
{
    const int id = ++lastId;
    State* state = new State;
    state->id = id;
    state->session = session;
    state->onResult = onResult;
    state->onError = onError;
    // Filed before the worker starts, so cancel() finds the call from the moment its id is known.
    states.insert(state);
    // The closure holds copies of the path, name and parameters, since the caller's may be gone
    // when the worker runs.
    Foundation::AsyncExecutor::defaultExecutor().run(
        [this, state, path, methodName, params]() { perform(state, path, methodName, params); });
    return id;
}

void ManagerImpl::cancel(int id)
{
    for (State* state : states)
    {
        if (state->id != id)
            continue;
        // The entry stays in the set: the worker still uses the State until complete() deletes it.
        state->cancelled = true;
        state->onResult = [](const Values&) {};
        state->onError = [](const Error&) {};
        try
        {
            // Makes a worker blocked on the socket give up; what perform() reports then is dropped
            // by complete().
            state->session->abort();
        }
        catch (...)
        {
            // The connection may be closed already; the worker ends either way.
        }
    }
}

void ManagerImpl::perform(State* state, const String& path, const String& methodName, const Values& params)
{
    std::unique_ptr<Values> result;
    std::unique_ptr<Error> error;
    try
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path.str(), Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("text/xml");
        request.set("Accept-Encoding", "gzip");
        std::ostringstream body;
        writeRequestBody(body, methodName, params);
        // Written out in full first, because Content-Length goes out with the headers, before the
        // body.
        const std::string bodyText = body.str();
        request.setContentLength(static_cast<std::streamsize>(bodyText.size()));

        std::ostream& out = state->session->sendRequest(request);
        // Tested after the request is sent and again after the answer arrives; a call found
        // cancelled ends with neither result nor error.
        if (!state->cancelled)
        {
            out << bodyText;
            out.flush();
            Poco::Net::HTTPResponse response;
            std::istream& in = state->session->receiveResponse(response);
            if (!state->cancelled)
            {
                // Exactly "gzip": other spellings are read as they come.
                std::unique_ptr<Poco::InflatingInputStream> inflater;
                if (response.get("Content-Encoding", "") == "gzip")
                    inflater.reset(new Poco::InflatingInputStream(in, Poco::InflatingStreamBuf::STREAM_GZIP));
                std::istream& content = inflater ? static_cast<std::istream&>(*inflater) : in;
                // Only 200 is parsed: a 204, for example, ends as KIND_HTTP with code 204.
                if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                {
                    parseResponse(content, result, error);
                }
                else
                {
                    String reason = response.getReason();
                    if (reason.trim().empty())
                        reason = Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus());
                    error.reset(new Error(Error::KIND_HTTP, static_cast<int>(response.getStatus()), reason));
                }
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        // Keeps to one outcome should the exchange break after something was set.
        result.reset();
        error.reset(new Error(Error::KIND_TRANSPORT, 0, e.displayText()));
    }
    catch (const std::exception& e)
    {
        result.reset();
        error.reset(new Error(Error::KIND_TRANSPORT, 0, e.what()));
    }
    // Shared pointers let the closure below be copied, which one that holds a unique_ptr cannot
    // be.
    std::shared_ptr<Values> sharedResult(std::move(result));
    std::shared_ptr<Error> sharedError(std::move(error));
    // Posted for cancelled calls too, as complete() is what frees the State.
    MainLoop::perform([this, state, sharedResult, sharedError]() { complete(state, sharedResult, sharedError); },
                      -1);
}

void ManagerImpl::complete(State* state, const std::shared_ptr<Values>& result, const std::shared_ptr<Error>& error)
{
    if (!state->cancelled)
    {
        // Copies: a callback may cancel its own call, which replaces the stored ones.
        if (result)
        {
            ResultCallback onResult = state->onResult;
            onResult(*result);
        }
        else if (error)
        {
            ErrorCallback onError = state->onError;
            onError(*error);
        }
    }
    // After the callback, so that a cancel() from inside it still finds a live State, and out of
    // the set before the delete.
    states.get().erase(state);
    delete state;
}

void ManagerImpl::writeRequestBody(std::ostream& stream, const String& methodName, const Values& params)
{
    Poco::XML::XMLWriter writer(stream, Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.setNewLine("\n");
    writer.startDocument();
    writer.startElement(NO_NAME, NO_NAME, "methodCall");
    writer.startElement(NO_NAME, NO_NAME, "methodName");
    writer.characters(methodName.str());
    writer.endElement(NO_NAME, NO_NAME, "methodName");
    // Written even without parameters; with two it holds two param elements, each around one
    // value.
    writer.startElement(NO_NAME, NO_NAME, "params");
    for (const Value& param : params)
    {
        writer.startElement(NO_NAME, NO_NAME, "param");
        writer.startElement(NO_NAME, NO_NAME, "value");
        param.write(writer);
        writer.endElement(NO_NAME, NO_NAME, "value");
        writer.endElement(NO_NAME, NO_NAME, "param");
    }
    writer.endElement(NO_NAME, NO_NAME, "params");
    writer.endElement(NO_NAME, NO_NAME, "methodCall");
    writer.endDocument();
    stream.flush();
}

void ManagerImpl::parseResponse(std::istream& body, std::unique_ptr<Values>& result, std::unique_ptr<Error>& error)
{
    XMLReader reader = XMLReader::readerForStream(body, XML_OPTIONS);
    // What is left of an unreadable body goes to stderr, and the call ends as malformed below.
    if (!reader.isGood())
    {
        std::string rest;
        Poco::StreamCopier::copyToString(body, rest);
        std::fprintf(stderr, "Response: %s\n", rest.c_str());
    }
    else
    {
        reader.read(true);
        if (reader.isGood() && reader.nodeName() == "methodResponse")
        {
            reader.read(true);
            if (reader.isGood() && !atEnd(reader) && reader.nodeName() == "fault")
            {
                reader.read(true);
                // An empty value has no content to step into; the fault then ends as malformed.
                if (reader.isGood() && reader.nodeName() == "value" && !reader.isEmptyElement())
                {
                    reader.read(true);
                    Value fault;
                    fault.read(reader);
                    error = faultError(fault);
                }
            }
            else if (reader.isGood() && !atEnd(reader) && reader.nodeName() == "params")
            {
                // Noted before the next read() moves the reader on. A self-closing params element
                // gives an empty list, which is a success.
                const bool emptyParams = reader.isEmptyElement();
                std::unique_ptr<Values> values(new Values);
                reader.read(true);
                while (!emptyParams && reader.isGood() && !atEnd(reader))
                {
                    if (reader.nodeName() == "param" && !reader.isEmptyElement())
                    {
                        reader.read(true);
                        if (reader.isGood() && reader.nodeName() == "value")
                        {
                            // A value without content is the empty string, whether it closes
                            // itself or has an end tag.
                            Value value = Value(String());
                            if (!reader.isEmptyElement())
                            {
                                reader.read(true);
                                if (!atEnd(reader))
                                    value.read(reader);
                            }
                            values->pushBack(value);
                            // Steps from the value's end to the param's end, and the read() below
                            // goes on to the next param or to the end of params, which ends the
                            // loop. Two params take two rounds and give two values.
                            reader.read(true);
                        }
                    }
                    reader.read(true);
                }
                // A parse error inside the parameters leaves the answer malformed.
                if (!reader.holder().hasError())
                    result = std::move(values);
            }
        }
    }
    // Neither is set after an unreadable body, a different root element, a fault that names
    // nothing or a parse error.
    if (!result && !error)
        error.reset(new Error(Error::KIND_XMLRPC, -1, MALFORMED));
}

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
