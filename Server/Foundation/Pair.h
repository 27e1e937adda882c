// A plain two-field value, copied member by member.
#pragma once

namespace Vantrell {
namespace Foundation {

template <typename A, typename B>
struct Pair
{
    Pair() : first(), second() {}
    Pair(const A& a, const B& b) : first(a), second(b) {}

    bool operator==(const Pair& other) const { return first == other.first && second == other.second; }
    bool operator!=(const Pair& other) const { return !(*this == other); }

    A first;
    B second;
};

} // namespace Foundation
} // namespace Vantrell
