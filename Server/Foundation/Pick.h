// A one-shot carrier that hands a whole collection (or another value) from the function that
// built it to its caller by swapping, never copying the elements. Applied exactly once;
// used on one thread at a time.
#pragma once

#include <Poco/Exception.h>

#include <utility>

namespace Vantrell {
namespace Foundation {

template <typename T>
class Pick
{
public:
    // Takes the content of value; value is left empty.
    Pick(T&& value) : _applied(false), _value() { exchange(_value, value); }

    // Takes the content of a named value, which is left empty; explicit so that no caller
    // loses the content of a variable without saying so.
    explicit Pick(T& value) : _applied(false), _value() { exchange(_value, value); }

    // Hands the carried content to target (the two exchange their content).
    void apply(T& target) const
    {
        if (_applied)
            throw Poco::IllegalStateException("Pick has already been applied! You can only apply pick once");
        exchange(_value, target);
        _applied = true;
    }

    void apply(T* target) const
    {
        if (!target)
            throw Poco::NullPointerException("Can not apply Pick to null object.");
        apply(*target);
    }

    bool applied() const { return _applied; }

private:
    static void exchange(T& a, T& b)
    {
        using std::swap;
        swap(a, b);
    }

    // Applying is allowed on a constant Pick so that callers can build from a temporary.
    mutable bool _applied;
    mutable T _value;
};

} // namespace Foundation
} // namespace Vantrell
