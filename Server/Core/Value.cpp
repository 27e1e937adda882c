/*
 * Keeps a separate field for each kind of datum, plus a tag saying which one counts. The
 * constructors first bring all fields to their reset state through init() and then fill in what
 * the kind needs. Equality relies on this: it compares unused fields too, so those must hold the
 * same values in both operands. Ordering and display text look at the tag first and then read just
 * the datum it selects, while intValue() reads the number whatever the tag says.
 */
#include "Server/Core/Value.h"

#include <Poco/DateTimeFormatter.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::Buffer;
using Foundation::String;

Value::Value()
{
    init(eTypeEmpty);
}

Value::Value(double number)
{
    init(eTypeNumber);
    _number = number;
}

Value::Value(int number)
{
    init(eTypeNumber);
    _number = number;
}

Value::Value(bool boolean)
{
    init(eTypeBool);
    _boolean = boolean;
}

Value::Value(const char* string)
{
    init(eTypeString);
    _string = String(string);
}

Value::Value(const String& string)
{
    init(eTypeString);
    _string = string;
}

Value::Value(const Buffer& buffer, const String& mimeType)
{
    init(eTypeBuffer);
    _buffer = buffer;
    _mimeType = mimeType;
}

Value::Value(const Fraction& fraction)
{
    init(eTypeFraction);
    _fraction = fraction;
}

Value::Value(const Poco::Timestamp& timestamp)
{
    init(eTypeTimestamp);
    _timestamp = timestamp;
}

Value::Value(const Value& other)
{
    init(eTypeEmpty);
    *this = other;
}

// The fields are reset before apply(), because the pick works on an existing Value and the plain
// members would otherwise be indeterminate.
Value::Value(const Foundation::Pick<Value>& pick)
{
    init(eTypeEmpty);
    pick.apply(*this);
}

// Also gives the number, the flag and the tag their first values, since the constructors have no
// initialiser lists. A new field must be reset here, and added to assignment, swap() and
// operator== as well.
void Value::init(Type type)
{
    _number = 0;
    _boolean = false;
    _string.clear();
    _buffer = Buffer(); // a fresh holder: a buffer shared with another value keeps its bytes there
    _mimeType.clear();
    _fraction = Fraction();
    _timestamp = Poco::Timestamp(0);
    _type = type;
}

Value& Value::operator=(const Value& other)
{
    if (this != &other)
    {
        _number = other._number;
        _boolean = other._boolean;
        _string = other._string;
        _buffer = other._buffer;
        _mimeType = other._mimeType;
        _fraction = other._fraction;
        _timestamp = other._timestamp;
        _type = other._type;
    }
    return *this;
}

void Value::swap(Value& other)
{
    using std::swap;
    // The unqualified calls let argument-dependent lookup prefer a type's own swap, with std::swap
    // as the fallback.
    swap(_number, other._number);
    swap(_boolean, other._boolean);
    _string.swap(other._string);
    swap(_buffer, other._buffer);
    _mimeType.swap(other._mimeType);
    swap(_fraction, other._fraction);
    swap(_timestamp, other._timestamp);
    swap(_type, other._type);
}

const Value& Value::emptyValue()
{
    // Built on first use and never destroyed, so look-ups made while other statics are being
    // destroyed still find it.
    static const Value* const empty = new Value();
    return *empty;
}

int Value::intValue() const
{
    // Half is added away from zero and the fraction then cut off: 2.5 becomes floor(3.0) = 3, and
    // -2.5 becomes ceil(-3.0) = -3. NaN fails the comparison, takes the ceil branch and stays NaN
    // for the check below.
    const double rounded = _number > 0 ? std::floor(_number + 0.5) : std::ceil(_number - 0.5);
    if (std::isnan(rounded))
        return 0;
    // Clamped: converting an out-of-range double to int is undefined behaviour.
    if (rounded >= 2147483647.0)
        return INT_MAX;
    if (rounded <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(rounded);
}

String Value::toString() const
{
    switch (_type)
    {
    case eTypeEmpty:
        return "<empty>";
    case eTypeString:
        // Text with a separator is quoted so that its end shows in a log line: a, b comes out as
        // "a, b". Text that already contains a double quote is returned as it is.
        if (_string.str().find_first_of(" \n,:;") != std::string::npos &&
            _string.str().find('"') == std::string::npos)
            return "\"" + _string + "\"";
        return _string;
    case eTypeNumber:
        return String::number(_number);
    case eTypeBool:
        return _boolean ? "true" : "false";
    case eTypeBuffer:
    {
        String text;
        if (!_mimeType.empty())
            text = _mimeType + " ";
        // Gives the size, never the content, for example "image/png 2048 bytes", or "2048 bytes"
        // without a MIME type.
        return text + String::number(static_cast<unsigned long long>(_buffer.size())) + " bytes";
    }
    case eTypeFraction:
        return _fraction.toString();
    case eTypeTimestamp:
        // Always UTC: the formatter's default zone differential is UTC.
        return Poco::DateTimeFormatter::format(_timestamp, "%Y/%m/%e %H:%M");
    }
    return String();
}

bool Value::operator==(const Value& other) const
{
    // The tag matters even when the data agree: an empty value and the number 0 have identical
    // fields and differ only in _type.
    return _number == other._number && _boolean == other._boolean && _string == other._string &&
           _buffer == other._buffer && _mimeType == other._mimeType && _fraction == other._fraction &&
           _timestamp == other._timestamp && _type == other._type;
}

bool Value::operator<(const Value& other) const
{
    // The enumerator numbers decide between kinds, so any string (1) sorts before any number (2).
    if (_type != other._type)
        return _type < other._type;
    switch (_type)
    {
    case eTypeString:
        return _string < other._string;
    case eTypeNumber:
        return _number < other._number;
    case eTypeBool:
        return !_boolean && other._boolean;
    case eTypeBuffer:
    {
        // MIME type first, then the bytes as unsigned values; a buffer that is a prefix of another
        // sorts before it.
        if (_mimeType != other._mimeType)
            return _mimeType < other._mimeType;
        const std::vector<unsigned char>& a = _buffer.data().get();
        const std::vector<unsigned char>& b = other._buffer.data().get();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    case eTypeFraction:
        return _fraction < other._fraction;
    case eTypeTimestamp:
        return _timestamp < other._timestamp;
    default:
        // Two empty values are equivalent, so neither is less.
        return false;
    }
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
