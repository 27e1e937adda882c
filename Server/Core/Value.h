// The one value type of the engine's data model: properties of items, media information and
// streams, and every preference value. Holds one of seven kinds of datum and knows which. A
// plain copyable value (bytes are shared copy-on-write); not synchronised.
#pragma once

#include "Server/Core/Fraction.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class Value
{
public:
    // Stored in files and compared: the numbers are fixed.
    enum Type
    {
        eTypeEmpty = 0,
        eTypeString = 1,
        eTypeNumber = 2, // integers are held as doubles too
        eTypeBool = 3,
        eTypeBuffer = 4, // bytes with a MIME type
        eTypeFraction = 5,
        eTypeTimestamp = 6
    };

    Value();
    Value(double number);
    Value(int number);
    Value(bool boolean);
    Value(const char* string);
    Value(const Foundation::String& string);
    // Shares the bytes with buffer.
    Value(const Foundation::Buffer& buffer, const Foundation::String& mimeType);
    Value(const Fraction& fraction);
    Value(const Poco::Timestamp& timestamp);
    Value(const Value& other);
    // Takes over the content the pick carries.
    Value(const Foundation::Pick<Value>& pick);

    // Copies every field, whatever the kind; the bytes are shared, not copied.
    Value& operator=(const Value& other);

    void swap(Value& other);

    // The process-wide empty value, the default of property look-ups. Never modify it.
    static const Value& emptyValue();

    Type type() const { return _type; }
    bool isEmpty() const { return _type == eTypeEmpty; }

    // Each field as stored, whatever the kind: a field the kind does not use holds its reset
    // value (0, false, empty, 0/0, the epoch).
    double number() const { return _number; }
    bool boolean() const { return _boolean; }
    const Foundation::String& string() const { return _string; }
    const Foundation::Buffer& buffer() const { return _buffer; }
    const Foundation::String& mimeType() const { return _mimeType; }
    const Fraction& fraction() const { return _fraction; }
    const Poco::Timestamp& timestamp() const { return _timestamp; }

    // The number rounded half away from zero, truncated to 32 bits. Numbers outside the 32-bit
    // range are clamped to INT_MIN or INT_MAX; NaN gives 0.
    int intValue() const;

    // Display text for logs; never parsed back.
    Foundation::String toString() const;

    // Every field equal (a NaN number is never equal); fractions compare as ratios.
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // Kind first, then the datum of the kind; a strict weak order for ordered keys.
    bool operator<(const Value& other) const;

    friend void swap(Value& a, Value& b) { a.swap(b); }

private:
    // Resets every field and sets the kind.
    void init(Type type);

    double _number;
    bool _boolean;
    Foundation::String _string;
    Foundation::Buffer _buffer;
    Foundation::String _mimeType;
    Fraction _fraction;
    Poco::Timestamp _timestamp;
    Type _type;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
