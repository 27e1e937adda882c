/*
 * Answers three JSON methods by turning their parameters into loader calls and collecting what the
 * loaders deliver in a SimpleLoadResult, which is then serialised into the reply. Listing puts the
 * children of all loaders into one result, while loading uses a fresh result for each pair of item
 * and loader. Listing needs credentials; loading and cancelling also accept a client that has
 * downloaded the item concerned. No watcher is passed to the loaders, so a call gives one answer
 * and no later change notices.
 */
#include "Server/Core/ItemLoaderJsonHandler.h"

#include "Server/Core/AuthenticationException.h"
#include "Server/Core/ItemDownloadRequestHandler.h"
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonRequestHandlerFactory.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/SimpleLoadResult.h"

namespace Vantrell {
namespace Halvern {

namespace Model {
// Allocated once and never freed, so the names stay valid while other static objects are destroyed
// at exit.
const Foundation::String& LIST_TOP_LEVEL_ITEMS = *new Foundation::String("listTopLevelItems");
const Foundation::String& LOAD_ITEMS = *new Foundation::String("loadItems");
const Foundation::String& CANCEL_ITEM_LOAD = *new Foundation::String("cancelItemLoad");
} // namespace Model

namespace {

struct RequestedItem
{
    Foundation::String idText;
    ItemLoader::LoadSettings settings;
};

Json::Value serializedItem(const Model::Item::Ptr& item)
{
    Json::Value json;
    Model::JsonSerializer().serializeItem(item, json, nullptr);
    return json;
}

} // namespace

ItemLoader::JsonHandler::~JsonHandler()
{
}

bool ItemLoader::JsonHandler::needsAuthentication()
{
    return false;
}

bool ItemLoader::JsonHandler::localhostOnly()
{
    return false;
}

void ItemLoader::JsonHandler::registerHandlers(Network::JsonRequestHandlerFactory& factory)
{
    // One object goes under all three names, which is why handleMethod tells the calls apart by
    // name.
    Foundation::AutoPtr<Network::JsonHandler> handler(new ItemLoader::JsonHandler());
    factory.registerHandlerForMethod(Model::LIST_TOP_LEVEL_ITEMS, handler);
    factory.registerHandlerForMethod(Model::LOAD_ITEMS, handler);
    factory.registerHandlerForMethod(Model::CANCEL_ITEM_LOAD, handler);
}

Json::Value ItemLoader::JsonHandler::handleMethod(const Foundation::String& method, const Json::Value& params,
                                                  Foundation::String& errorMessage, const RequestContext& context)
{
    if (method == Model::LIST_TOP_LEVEL_ITEMS)
        return listTopLevelItems(context);
    if (method == Model::LOAD_ITEMS)
        return loadItems(params, errorMessage, context);
    if (method == Model::CANCEL_ITEM_LOAD)
        return cancelItemLoad(params, context);
    return Json::Value();
}

Json::Value ItemLoader::JsonHandler::listTopLevelItems(const RequestContext& context)
{
    if (!context.authenticated)
        throw Network::AuthenticationException(0);
    LoadSettings settings;
    settings.properties[PROP_LOAD_CHILDREN] = Model::Value(true);
    settings.userId = context.userId;
    settings.clientVersion = context.clientVersion;
    settings.accessGranted = false;

    // One result gathers the children of all loaders; with none the reply stays null, not an empty
    // array.
    Model::SimpleLoadResult result;
    for (Ptr loader : loaders())
        loader->load(Model::ItemId(), settings, result, nullptr);

    Json::Value items;
    for (const Model::Item::Ptr& child : result.children)
    {
        Json::Value json = serializedItem(child);
        if (!json.isNull())
            items.append(json);
    }
    return items;
}

Json::Value ItemLoader::JsonHandler::loadItems(const Json::Value& params, Foundation::String& errorMessage,
                                               const RequestContext& context)
{
    if (!params.isArray())
    {
        errorMessage = "Expected array in request";
        return Json::Value();
    }
    Foundation::List<RequestedItem> requested;
    // All elements are read before the first load, because the check for clients without
    // credentials needs the full count. An element that is not an object gets an empty id text and
    // no properties.
    for (const Json::Value& element : params)
    {
        RequestedItem item;
        item.idText = element.isObject() ? element.get("itemId", "").asString() : std::string();
        if (element.isObject())
            Model::JsonDeserializer().deserializeValueMap(element["properties"], nullptr).apply(item.settings.properties);
        item.settings.userId = context.userId;
        item.settings.clientVersion = context.clientVersion;
        item.settings.accessGranted = false;
        requested->push_back(item);
    }

    Json::Value entries;
    for (const RequestedItem& request : requested)
    {
        const Model::ItemId itemId = Model::ItemId::deserialize(request.idText);
        // There is no break after a match: each loader that accepts the identifier adds an entry,
        // and an identifier none accepts adds nothing. For ids A and B, with A accepted by one
        // loader and B by none, the reply has one entry.
        for (Ptr loader : loaders())
        {
            if (!loader->canHandle(itemId))
                continue;
            // A copy, since accessGranted may be raised below and must not carry over to the next
            // loader.
            LoadSettings settings = request.settings;
            if (!context.authenticated)
            {
                // Without credentials a client may only load the one item it has downloaded.
                if (requested->size() != 1 ||
                    !Network::ItemDownloadRequestHandler::itemHasBeenDownloaded(context.clientId, itemId))
                    throw Network::AuthenticationException(0);
                settings.accessGranted = true;
            }
            Model::SimpleLoadResult result;
            loader->load(itemId, settings, result, nullptr);

            auto error = result.properties->find(PROP_ERROR_MESSAGE);
            if (error != result.properties->end())
            {
                // The first failure ends the whole call: entries already collected for earlier
                // items are dropped and only the message goes back.
                errorMessage = error->second.string();
                return Json::Value();
            }
            if (!result.resultItem)
            {
                errorMessage = "Could not load requested item";
                return Json::Value();
            }
            Json::Value entry(Json::objectValue);
            entry["item"] = serializedItem(result.resultItem);
            // The children member comes into being with the first append, so an item without
            // children has none.
            for (const Model::Item::Ptr& child : result.children)
                entry["children"].append(serializedItem(child));
            Model::JsonSerializer().serializeValueMap(result.properties, entry["properties"], nullptr);
            entries.append(entry);
        }
    }
    return entries;
}

Json::Value ItemLoader::JsonHandler::cancelItemLoad(const Json::Value& params, const RequestContext& context)
{
    const Model::ItemId itemId =
        Model::ItemId::deserialize(params.isObject() ? params.get("itemId", "").asString() : std::string());
    // Only a caller that may load the item may stop its analysis.
    if (!context.authenticated && !Network::ItemDownloadRequestHandler::itemHasBeenDownloaded(context.clientId, itemId))
        return Json::Value();
    // The load runs on another thread, and only the first loader that accepts the item is told.
    // The reply is null whether or not a loader was found.
    Ptr loader = loaderForId(itemId);
    if (loader)
        loader->cancelLoad(itemId);
    return Json::Value();
}

} // namespace Halvern
} // namespace Vantrell
