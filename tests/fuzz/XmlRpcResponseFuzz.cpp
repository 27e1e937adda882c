// The answer of the subtitle search service: an XML-RPC method response, read into values or
// a fault, and every value printed.
#include "FuzzSupport.h"
#include "App/XMLRPCError.h"
#include "App/XMLRPCManagerImpl.h"
#include "App/XMLRPCValue.h"

#include <Poco/Exception.h>

#include <sstream>

using namespace Vantrell::Pelloro::XMLRPC;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    std::istringstream body(Fuzz::text(data, size));
    std::unique_ptr<ManagerImpl::Values> result;
    std::unique_ptr<Error> error;
    try
    {
        ManagerImpl::parseResponse(body, result, error);
    }
    catch (const Poco::Exception&)
    {
        // A value that does not read (a bad number): the call reports it as failed.
        return 0;
    }
    if (result)
    {
        for (const Value& value : *result)
            value.toString();
    }
    return 0;
}
