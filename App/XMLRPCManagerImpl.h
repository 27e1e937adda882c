// The XML-RPC client's implementation: the live calls, each a State owned from call() until
// its completion step has run on the user-interface thread; the worker that performs the
// exchange only borrows it. States and ids are touched on the user-interface thread only.
#pragma once

#include "App/XMLRPCManager.h"
#include "Server/Foundation/Set.h"

#include <atomic>
#include <iosfwd>
#include <memory>

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

class ManagerImpl : public Manager
{

public:
    struct State
    {
        int id = 0;
        SessionPtr session;
        ResultCallback onResult;
        ErrorCallback onError;
        // Written on the user-interface thread, read by the worker.
        std::atomic<bool> cancelled{false};
    };

    ManagerImpl() = default;

    int call(SessionPtr session, const Foundation::String& path, const Foundation::String& methodName,
             const Values& params, ResultCallback onResult, ErrorCallback onError) override;
    void cancel(int id) override;

    // Calls not yet completed on the user-interface thread.
    size_t liveCount() const { return states.size(); }

    // The request document: declaration, methodCall, methodName and params, pretty-printed.
    static void writeRequestBody(std::ostream& stream, const Foundation::String& methodName, const Values& params);

    // The outcome of a 200 answer: either result or error is set afterwards.
    static void parseResponse(std::istream& body, std::unique_ptr<Values>& result, std::unique_ptr<Error>& error);

private:
    void perform(State* state, const Foundation::String& path, const Foundation::String& methodName,
                 const Values& params);
    void complete(State* state, const std::shared_ptr<Values>& result, const std::shared_ptr<Error>& error);

    Foundation::Set<State*> states;
    int lastId = 0;
};

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
