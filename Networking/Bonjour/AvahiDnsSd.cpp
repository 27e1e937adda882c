/*
 * Stateless conversions from Avahi's values to the DNS-SD forms used by discovery: error codes,
 * names with or without the final dot, and TXT lists as wire bytes.
 */
#include "Networking/Bonjour/AvahiDnsSd.h"

#include <avahi-common/error.h>

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {
namespace AvahiDnsSd {

// Many Avahi codes fall together into one, so the result cannot be mapped back. Codes not listed,
// name collisions included, come out as ERROR_UNKNOWN.
int errorFromAvahi(int avahiError)
{
    switch (avahiError)
    {
    case AVAHI_OK:
        return NO_ERROR;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_OBJECT:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_CONFIG:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_INVALID_DNS_CLASS:
    case AVAHI_ERR_INVALID_DNS_TYPE:
    case AVAHI_ERR_INVALID_ARGUMENT:
        return ERROR_BAD_PARAM;
    case AVAHI_ERR_NO_MEMORY:
        return ERROR_NO_MEMORY;
    case AVAHI_ERR_NOT_FOUND:
        return ERROR_NO_SUCH_NAME;
    case AVAHI_ERR_TIMEOUT:
        return ERROR_TIMEOUT;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
        return ERROR_SERVICE_NOT_RUNNING;
    default:
        return ERROR_UNKNOWN;
    }
}

// A null or empty name gives ".", and a name that already ends in a dot is not given a second one.
Foundation::String withTrailingDot(const char* name)
{
    Foundation::String result(name ? name : "");
    if (result.str().empty() || result.str().back() != '.')
        result.str().push_back('.');
    return result;
}

// Takes off one dot at most; an empty name stays empty.
std::string withoutTrailingDot(const std::string& name)
{
    if (!name.empty() && name.back() == '.')
        return name.substr(0, name.size() - 1);
    return name;
}

Foundation::String txtWireForm(AvahiStringList* txt)
{
    // Avahi keeps its lists newest first; serialising puts them back in record order.
    size_t size = 1; // an empty record is one empty string
    // Each string needs a length byte plus its text, capped at 255, the most that byte can
    // express. For "a=1" and "bc" the size is 1 + 4 + 3 = 8.
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item))
        size += 1 + std::min<size_t>(avahi_string_list_get_size(item), 255);
    std::vector<char> bytes(size);
    const size_t written = avahi_string_list_serialize(txt, bytes.data(), bytes.size());
    // Only the bytes written are kept, as the buffer can be one larger: 7 of the 8 in that
    // example.
    return Foundation::String(bytes.data(), written);
}

} // namespace AvahiDnsSd
} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
