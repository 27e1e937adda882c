// A list of strings that can be joined; the instance in use is BasicStringList<String>.
// A plain value; the owner guards a list shared between threads.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Vector.h"

#include <initializer_list>

namespace Vantrell {
namespace Foundation {

template <typename S>
class BasicStringList : public Vector<S>
{
public:
    BasicStringList() {}
    BasicStringList(const BasicStringList& other) : Vector<S>(other) {}
    BasicStringList(BasicStringList&& other) : Vector<S>(std::move(other)) {}
    BasicStringList(std::initializer_list<S> items) : Vector<S>(items) {}
    BasicStringList(const Vector<S>& items) : Vector<S>(items) {}

    // Receives the content the Pick carries (as split() returns it).
    BasicStringList(const Pick<Vector<S>>& pick) { pick.apply(*this); }

    virtual ~BasicStringList() {}

    BasicStringList& operator=(const BasicStringList& other)
    {
        Vector<S>::operator=(other);
        return *this;
    }

    BasicStringList& operator=(BasicStringList&& other)
    {
        Vector<S>::operator=(std::move(other));
        return *this;
    }

    // The items in order; the separator goes before an item only when the text built so far
    // is not empty, so leading empty items leave no separator behind.
    S join(const S& separator) const
    {
        S result;
        for (const S& item : *this)
        {
            if (!result.empty())
                result += separator;
            result += item;
        }
        return result;
    }
};

} // namespace Foundation
} // namespace Vantrell
