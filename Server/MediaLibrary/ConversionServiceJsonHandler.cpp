/*
 * Maps JSON-RPC style calls onto the shared ConversionService. Only starting a conversion needs
 * more than a direct call: the request is read from the JSON, completed with the client's identity
 * and the source file's hash, and answered with the target's id, name and state version. The other
 * methods answer with a null value, and their effect shows in the service's state.
 */
#include "Server/MediaLibrary/ConversionServiceJsonHandler.h"

#include "Server/Core/ItemLoader.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/MediaLibrary/ConversionServiceImpl.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

const String INIT_CONVERSION("initConversion");
const String STOP_CONVERSION("stopConversion");
const String PAUSE_CONVERSION("pauseConversion");
const String RESUME_CONVERSION("resumeConversion");
const String REORDER_CONVERSION_QUEUE("reorderConversionQueue");

namespace {

// JsonCpp's const operator[] gives a null value for a missing member and adds nothing, but it must
// not be used on an array or a text, hence the isObject() test. Null then reads as an empty text
// or false.
const Json::Value& member(const Json::Value& params, const char* name)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json::Value null;
    return params.isObject() ? params[name] : null;
}

} // namespace

void ConversionService::JsonHandler::registerHandlers(Network::JsonRequestHandlerFactory& factory)
{
    // One reference-counted handler is shared by the registrations below.
    const Foundation::AutoPtr<Network::JsonHandler> handler(new ConversionService::JsonHandler());
    for (const String& method :
         {INIT_CONVERSION, STOP_CONVERSION, PAUSE_CONVERSION, RESUME_CONVERSION, REORDER_CONVERSION_QUEUE})
        factory.registerHandlerForMethod(method, handler);
}

Json::Value ConversionService::JsonHandler::handleMethod(const String& method, const Json::Value& params,
                                                         String& errorMessage, const RequestContext& context)
{
    ConversionService& service = ConversionService::instance();
    if (method == INIT_CONVERSION)
    {
        const String clientAddress = context.request.clientAddress().host().toString();
        InitRequest request = ConversionServiceImpl::initRequestFromJson(params, context.clientId, context.userId,
                                                                         context.deviceName, clientAddress);
        const String path = ItemLoader::pathForId(request.itemId);
        // Set after parsing, so the hash comes from the file on the server. An item without a path
        // gets an empty hash and is still passed on for the service to judge.
        request.resourceHash = path.empty() ? String() : ResourceHash::forFile(path);
        const InitResponse response = service.initConversion(request);
        // A non-empty message is the sign of failure; the result is then null.
        if (!response.errorMessage.empty())
        {
            errorMessage = response.errorMessage;
            return Json::Value();
        }
        Json::Value result(Json::objectValue);
        result["targetItemId"] = response.targetItemId.serialize().str();
        // Poco's and JsonCpp's 64-bit types can differ, which would make the choice of Json::Value
        // constructor ambiguous without the cast.
        result["managerStateVersion"] = static_cast<Json::UInt64>(response.managerStateVersion);
        result["targetFileName"] = response.targetFileName.str();
        return result;
    }
    if (method == STOP_CONVERSION)
    {
        // A missing "keep" reads as false.
        service.stopConversion(ItemId::deserialize(member(params, "targetItemId").asString()),
                               member(params, "keep").asBool());
        return Json::Value();
    }
    if (method == PAUSE_CONVERSION)
    {
        service.pause();
        return Json::Value();
    }
    if (method == RESUME_CONVERSION)
    {
        service.resume();
        return Json::Value();
    }
    if (method == REORDER_CONVERSION_QUEUE)
    {
        Foundation::List<ItemId> ids;
        const Json::Value& array = member(params, "targetItemIds");
        // Anything but an array leaves the list empty, and reorder is still called.
        if (array.isArray())
            for (const Json::Value& element : array)
                ids->push_back(ItemId::deserialize(element.asString()));
        service.reorder(ids);
        return Json::Value();
    }
    return Json::Value();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
