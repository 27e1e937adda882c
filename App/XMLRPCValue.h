// One XML-RPC value: nil, array, base64, boolean, dateTime.iso8601, double, int, string or
// struct, with every field present and only the one of its type meaningful. A plain value that
// owns its elements and members; it reads itself from an XMLReader standing inside a `value`
// element and writes its type element through an XMLWriter. Any thread may use a value it owns.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/XMLReader.h"

#include <Poco/DateTime.h>

namespace Poco {
namespace XML {
class XMLWriter;
}
} // namespace Poco

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

class Value
{
public:
    // The numbers show in error messages.
    enum Type
    {
        TYPE_NIL = 0,
        TYPE_ARRAY = 1,
        TYPE_BASE64 = 2,
        TYPE_BOOLEAN = 3,
        TYPE_DATE_TIME = 4,
        TYPE_DOUBLE = 5,
        TYPE_INT = 6,
        TYPE_STRING = 7,
        TYPE_STRUCT = 8
    };

    Value();
    Value(const Foundation::String& text);
    Value(const char* text);
    Value(int number);

    // Sets the type and clears every field.
    void reset(Type type);
    // A nil value takes type; a value of type stays; any other raises
    // Poco::IllegalStateException.
    void upgradeIfNecessary(Type type);

    Type type() const { return valueType; }
    // Members of a struct, elements of an array, else 0.
    int size() const;
    bool hasKey(const Foundation::String& name) const;
    // The member, or fallback when there is none (always for a value that is no struct).
    const Value& get(const Foundation::String& name, const Value& fallback) const;
    // Raises std::out_of_range when the value is no struct or has no such member.
    const Value& operator[](const Foundation::String& name) const;
    // Makes a nil value a struct; adds a nil member when absent.
    Value& operator[](const Foundation::String& name);
    Value& operator[](int index);
    const Value& operator[](int index) const;
    Foundation::Pick<Foundation::Set<Foundation::String>> keySet() const;
    void append(const Value& element);

    Foundation::String asString() const;
    int asInteger() const;

    // Replaces this value with the one whose XML begins at the reader's node (inside `value`);
    // leaves the reader on the end of that `value`. Raises Poco::SyntaxException for a
    // dateTime text that does not parse.
    void read(Foundation::XMLReader reader);
    // The type element, without the enclosing `value`.
    void write(Poco::XML::XMLWriter& writer) const;

    Foundation::String toString(const Foundation::String& indent) const;
    Foundation::String toString() const;

    Type valueType;
    Foundation::Vector<Value> arrayValue;
    Foundation::Buffer binaryValue;
    bool boolValue;
    Poco::DateTime dateTimeValue;
    double doubleValue;
    int intValue;
    Foundation::String stringValue;
    Foundation::Map<Foundation::String, Value> structValue;

private:
    void readArray(Foundation::XMLReader& reader);
    void readStruct(Foundation::XMLReader& reader);
};

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
