// A conversion's session request in the JSON form a client sends with "initConversion" (the
// item, streams, subtitle reference, offsets, profiles): read, written back in the form the
// engine publishes, and read again, which must give the same request. A member of the wrong
// JSON type is refused with jsoncpp's exception, which the JSON endpoint answers as a failed
// method.
#include "FuzzSupport.h"
#include "Server/MediaLibrary/ConversionServiceImpl.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <cstdlib>

using Vantrell::Halvern::Model::ConversionServiceImpl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    Json::Value params;
    if (!Json::Reader().parse(Fuzz::text(data, size), params, false))
        return 0;
    ConversionServiceImpl::InitRequest request;
    try
    {
        request = ConversionServiceImpl::initRequestFromJson(params, "client", "user", "device", "127.0.0.1");
    }
    catch (const Json::Exception&)
    {
        return 0;
    }
    const Json::Value published = ConversionServiceImpl::initRequestToJson(request);
    const ConversionServiceImpl::InitRequest again =
        ConversionServiceImpl::initRequestFromJson(published, "client", "user", "device", "127.0.0.1");
    // A NaN never compares equal; JSON text cannot hold one, but 1e400 reads as infinity.
    if (!(again == request) && ConversionServiceImpl::initRequestToJson(again) != published)
    {
        std::fprintf(stderr, "read back otherwise:\n%s\n%s\n", published.toStyledString().c_str(),
                     ConversionServiceImpl::initRequestToJson(again).toStyledString().c_str());
        std::abort();
    }
    return 0;
}
