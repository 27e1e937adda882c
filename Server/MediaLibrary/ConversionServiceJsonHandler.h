// The JSON methods that control the conversion service: "initConversion", "stopConversion",
// "pauseConversion", "resumeConversion" and "reorderConversionQueue". Stateless; one handler
// serves all five from any number of connection threads.
#pragma once

#include "Server/Core/ConversionService.h"
#include "Server/Core/JsonHandler.h"
#include "Server/Core/JsonRequestHandlerFactory.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

extern const Foundation::String INIT_CONVERSION;
extern const Foundation::String STOP_CONVERSION;
extern const Foundation::String PAUSE_CONVERSION;
extern const Foundation::String RESUME_CONVERSION;
extern const Foundation::String REORDER_CONVERSION_QUEUE;

class ConversionService::JsonHandler : public Network::JsonHandler
{
public:
    // Registers one handler under the five method names.
    static void registerHandlers(Network::JsonRequestHandlerFactory& factory);

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const RequestContext& context) override;
    bool needsAuthentication() override { return true; }
    bool localhostOnly() override { return false; }

protected:
    ~JsonHandler() override {}
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
