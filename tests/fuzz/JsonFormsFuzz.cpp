// The JSON forms of values, media information, items and item identifiers, as stored files
// and the engine's clients hand them in: read, and what reads written out and read again.
#include "FuzzSupport.h"
#include "Server/Core/Item.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/MediaInfo.h"

#include <json/reader.h>

#include <exception>

using Vantrell::Foundation::AutoPtr;
using namespace Vantrell::Halvern::Model;

namespace {

template <typename Step> void guarded(Step step)
{
    try
    {
        step();
    }
    catch (const std::exception&)
    {
        // A member of the wrong JSON type, a bad instant or bad Base64: refused, as documented.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    const std::string text = Fuzz::text(data, size);
    ItemId::deserialize(text);

    Json::Value json;
    Json::Reader reader;
    if (!reader.parse(text, json, false))
        return 0;
    const JsonDeserializer in;
    const JsonSerializer out;
    JsonDeserializer::BufferTable buffers;
    guarded([&] {
        Value value(in.deserializeValue(json, nullptr));
        Json::Value written;
        out.serializeValue(value, written, nullptr);
        in.deserializeValue(written, nullptr);
    });
    guarded([&] { in.deserializeValueMap(json, &buffers); });
    guarded([&] {
        AutoPtr<MediaInfo> info = in.deserializeMediaInfo(json, nullptr);
        Json::Value written;
        out.serializeMediaInfo(info, written, nullptr);
        in.deserializeMediaInfo(written, nullptr);
    });
    guarded([&] {
        AutoPtr<Item> item = in.deserializeItem(json, nullptr);
        Json::Value written;
        out.serializeItem(item, written, nullptr);
        in.deserializeItem(written, nullptr);
    });
    return 0;
}
