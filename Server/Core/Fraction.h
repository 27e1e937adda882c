// An exact ratio of two signed 64-bit integers (frame rates, aspect ratios). A plain value;
// a denominator of 0 is allowed and marks a ratio that could not be read.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class Fraction
{
public:
    Fraction() : numerator(0), denominator(0) {}
    Fraction(Poco::Int64 num, Poco::Int64 den) : numerator(num), denominator(den) {}

    // "30000/1001", blanks around either part allowed; each part is read as a 32-bit integer
    // (0 when unreadable). Anything but exactly two parts gives 0/0.
    static Fraction fromString(const Foundation::String& text);

    // numerator "/" denominator, in decimal.
    Foundation::String toString() const;

    // The same ratio: both denominators zero, or both non-zero with equal cross products.
    bool operator==(const Fraction& other) const;
    bool operator!=(const Fraction& other) const { return !(*this == other); }

    // Ordered by cross products; meaningful for positive denominators.
    bool operator<(const Fraction& other) const;

    Poco::Int64 numerator;
    Poco::Int64 denominator;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
