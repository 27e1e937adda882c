/*
 * Implements the identifier of an item: a loader, a server and a set of properties, with
 * comparison, ordering and a text form. serialize writes compact JSON reduced to printable ASCII,
 * and deserialize reads it back, giving an empty identifier when it cannot. ItemCleanupManager
 * uses that text as its database key, so a change in the output would no longer match rows already
 * stored.
 */
#include "Server/Core/ItemId.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Foundation/UTF8.h"

#include <json/reader.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

void appendEscape(String& out, uint32_t unit)
{
    // Room for the backslash, the u, four hex digits and the terminator. The unit must not exceed
    // 0xFFFF, which the caller ensures by splitting larger code points.
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
    out += escape;
}

// Every code point outside printable ASCII, and the plus sign (which URL query decoders
// turn into a space), as \uXXXX; throws UTF8::Exception on text that is not UTF-8. Outside
// strings a plus can only be the sign of a number's exponent ("1e+300"), where an escape
// would not be JSON: it is dropped instead ("1e300" is the same number).
String escapeToPrintableASCII(const std::string& json)
{
    String out;
    out.reserve(json.size());
    bool inString = false;
    bool afterBackslash = false;
    std::string::const_iterator it = json.begin();
    while (it != json.end())
    {
        const uint32_t codePoint = Foundation::UTF8::next(it, json.end());
        if (inString)
        {
            // Tracks escapes so that an escaped quote does not end the string; a plus after it is
            // still inside and must be escaped, not dropped.
            if (afterBackslash)
                afterBackslash = false;
            else if (codePoint == '\\')
                afterBackslash = true;
            else if (codePoint == '"')
                inString = false;
        }
        else if (codePoint == '"')
        {
            inString = true;
        }
        else if (codePoint == '+')
        {
            continue;
        }

        if (codePoint >= 32 && codePoint <= 126 && codePoint != '+')
        {
            out += static_cast<char>(codePoint);
        }
        else if (codePoint > 0xFFFF)
        {
            // JSON escapes hold 16 bits, so larger code points become a surrogate pair: U+1F600
            // gives offset 0xF600, hence D83D and DE00.
            const uint32_t offset = codePoint - 0x10000;
            appendEscape(out, 0xD800 + (offset >> 10));
            appendEscape(out, 0xDC00 + (offset & 0x3FF));
        }
        else
        {
            appendEscape(out, codePoint);
        }
    }
    return out;
}

} // namespace

ItemId::ItemId() {}

ItemId::ItemId(const String& loaderId, const String& serverId)
    : loaderId(loaderId)
    , serverId(serverId)
{
}

// Fills in this server's own public id, unlike the default constructor, which leaves both ids
// empty.
ItemId::ItemId(const String& loaderId)
    : loaderId(loaderId)
    , serverId(Core::InfoUtil::instance().publicServerId())
{
}

ItemId::ItemId(const Foundation::Pick<ItemId>& pick)
{
    pick.apply(*this);
}

ItemId::ItemId(const ItemId& other)
    : SimplePropertyContainer(other)
    , loaderId(other.loaderId)
    , serverId(other.serverId)
    , _properties(other.properties())
{
}

ItemId& ItemId::operator=(const ItemId& other)
{
    if (this != &other)
    {
        loaderId = other.loaderId;
        serverId = other.serverId;
        _properties = other.properties();
    }
    return *this;
}

void ItemId::swap(ItemId& other)
{
    using std::swap;
    swap(loaderId, other.loaderId);
    swap(serverId, other.serverId);
    _properties.swap(other._properties);
}

// The server id is not considered: a server alone names no item.
bool ItemId::isEmpty() const
{
    return loaderId.empty() && _properties.empty();
}

bool ItemId::operator==(const ItemId& other) const
{
    // Comparing the sizes first keeps the second iterator below from running past its end.
    if (loaderId != other.loaderId || _properties.size() != other._properties.size())
        return false;
    for (auto a = _properties.begin(), b = other._properties.begin(); a != _properties.end(); ++a, ++b)
    {
        if (a->first != b->first || !(a->second == b->second))
            return false;
    }
    return serverId == other.serverId;
}

// Orders by loader, then server, then properties pair by pair, key before value. Thus {a=1} comes
// before {a=1, b=2}, but {a=2} comes after it.
bool ItemId::operator<(const ItemId& other) const
{
    if (loaderId != other.loaderId)
        return loaderId < other.loaderId;
    if (serverId != other.serverId)
        return serverId < other.serverId;
    auto a = _properties.begin();
    auto b = other._properties.begin();
    for (; a != _properties.end() && b != other._properties.end(); ++a, ++b)
    {
        if (a->first != b->first)
            return a->first < b->first;
        if (a->second < b->second)
            return true;
        if (b->second < a->second)
            return false;
    }
    // Equal so far: the shorter map, a proper prefix, is less.
    return a == _properties.end() && b != other._properties.end();
}

String ItemId::serialize() const
{
    Json::Value json;
    JsonSerializer().serializeItemId(*this, json);
    const String compact = Core::JsonWriter::compact(json).trim();
    try
    {
        return escapeToPrintableASCII(compact.str());
    }
    catch (const Foundation::UTF8::Exception& e)
    {
        TAVR_WARNING("UTF8 Problem when serializing ItemId: %s", e.what());
        // Text that is not valid UTF-8 cannot be escaped, so the result is then the plain JSON and
        // may hold bytes outside ASCII.
        return compact;
    }
}

// Failure is reported only through the empty result, so callers test isEmpty().
ItemId ItemId::deserialize(const String& text)
{
    Json::Value json;
    Json::Reader reader;
    if (!reader.parse(text.str(), json, false))
        return ItemId();
    try
    {
        return ItemId(JsonDeserializer().deserializeItemId(json));
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_WARNING("Error while parsing ItemId: %s", e.what());
        return ItemId();
    }
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
