/*
 * Reads, prints and compares ratios without reducing them or using floating point, so 1/2 and 2/4
 * stay distinct as text but compare equal.
 */
#include "Server/Core/Fraction.h"

#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

Fraction Fraction::fromString(const String& text)
{
    Foundation::Vector<String> parts = text.split('/', -1, String::SPLIT_TRIM);
    if (parts.size() != 2)
        return Fraction();
    return Fraction(parts[0].toInt(0), parts[1].toInt(0));
}

String Fraction::toString() const
{
    return String::number(static_cast<long long>(numerator)) + "/" +
           String::number(static_cast<long long>(denominator));
}

// Overflowing products wrap instead of being undefined; such ratios compare arbitrarily.
static Poco::Int64 product(Poco::Int64 a, Poco::Int64 b)
{
    return static_cast<Poco::Int64>(static_cast<Poco::UInt64>(a) * static_cast<Poco::UInt64>(b));
}

bool Fraction::operator==(const Fraction& other) const
{
    // Without this test 0/0 would equal every ratio, as both products would be 0.
    if ((denominator == 0) != (other.denominator == 0))
        return false;
    return product(numerator, other.denominator) == product(other.numerator, denominator);
}

// Compares 1/2 with 2/3 as 1*3 < 2*2. A negative denominator would turn the order round.
bool Fraction::operator<(const Fraction& other) const
{
    return product(numerator, other.denominator) < product(other.numerator, denominator);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
