// The item loaders offered as methods of the JSON endpoint: "listTopLevelItems", "loadItems"
// and "cancelItemLoad". Each call loads synchronously on its connection thread. Stateless, so
// one object serves every connection at once.
#pragma once

#include "Server/Core/ItemLoader.h"
#include "Server/Core/JsonHandler.h"

namespace Vantrell {
namespace Halvern {

namespace Network {
class JsonRequestHandlerFactory;
}

namespace Model {
extern const Foundation::String& LIST_TOP_LEVEL_ITEMS; // "listTopLevelItems"
extern const Foundation::String& LOAD_ITEMS;           // "loadItems"
extern const Foundation::String& CANCEL_ITEM_LOAD;     // "cancelItemLoad"
} // namespace Model

class ItemLoader::JsonHandler : public Network::JsonHandler
{
public:
    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const RequestContext& context) override;

    // False: each method decides what an unauthenticated caller may do.
    bool needsAuthentication() override;
    bool localhostOnly() override;

    // Serves the three methods on factory from now on.
    static void registerHandlers(Network::JsonRequestHandlerFactory& factory);

protected:
    ~JsonHandler() override;

private:
    Json::Value listTopLevelItems(const RequestContext& context);
    Json::Value loadItems(const Json::Value& params, Foundation::String& errorMessage, const RequestContext& context);
    Json::Value cancelItemLoad(const Json::Value& params, const RequestContext& context);
};

} // namespace Halvern
} // namespace Vantrell
