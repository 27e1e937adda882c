// Turns jsoncpp value trees into text for every JSON the engine writes (preference files,
// identifiers, payloads), so that all of it agrees on two points the stock writers of this
// jsoncpp get wrong for us: a whole number held as a double is written as an integer ("2",
// not "2.0") when it lies in the signed 64-bit range, and string bytes pass unchanged (only
// quote, backslash and control characters are escaped), so text that is not valid UTF-8
// round-trips. The layouts are those of jsoncpp's StyledWriter and FastWriter; comments
// attached to values are not written. Stateless; any thread may use it.
#pragma once

#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

class JsonWriter
{
public:
    // The indented layout of jsoncpp's StyledWriter: three spaces per level, one member per
    // line as "name" : value, arrays of plain values on one line while shorter than 74
    // columns; ends with a line feed.
    static Foundation::String styled(const Json::Value& value);

    // One line without white space, members in ascending byte order, then a line feed (as
    // jsoncpp's FastWriter).
    static Foundation::String compact(const Json::Value& value);

    // The text of one number: an integer for whole numbers in the signed 64-bit range,
    // otherwise 17 significant digits ("%.17g"); null for NaN, 1e+9999 and -1e+9999 for the
    // infinities (which jsoncpp reads back as infinities).
    static Foundation::String number(double value);

    // A JSON string literal: quote, backslash and control characters escaped, every other
    // byte unchanged.
    static Foundation::String quoted(const std::string& text);
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
