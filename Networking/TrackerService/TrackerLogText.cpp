/*
 * Parses the text into a tree, replaces the sensitive members in place by recursion and writes the
 * tree back as compact JSON.
 */
#include "Networking/TrackerService/TrackerLogText.h"

#include "Server/Core/JsonWriter.h"

#include <json/reader.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

namespace {

const char* const HIDDEN = "<hidden>";

void mask(Json::Value& value)
{
    if (value.isArray())
    {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            mask(value[i]);
    }
    else if (value.isObject())
    {
        // getMemberNames() returns a separate list, so assigning members does not disturb the
        // loop. A hidden member loses its whole value, be it a string or a nested object; names
        // must match exactly, case included.
        for (const std::string& name : value.getMemberNames())
        {
            if (name == "serverPin" || name == "remoteId")
                value[name] = HIDDEN;
            else
                mask(value[name]);
        }
    }
}

} // namespace

Foundation::String maskedForLog(const Foundation::String& text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text.str(), value, false))
        return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    mask(value);
    return Core::JsonWriter::compact(value);
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
