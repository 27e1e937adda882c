// A handle that owns one standard doubly linked list on the heap; can be built from a Pick.
// No lock: the owner guards a list shared between threads.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <algorithm>
#include <initializer_list>
#include <list>

namespace Vantrell {
namespace Foundation {

template <typename T>
class List : public WrapperBase<std::list<T>, List<T>>
{
public:
    typedef WrapperBase<std::list<T>, List<T>> Base;

    List() {}
    List(const List& other) : Base(other) {}
    List(List&& other) : Base(std::move(other)) {}
    List(std::initializer_list<T> items) : Base(std::list<T>(items)) {}

    // Receives the content the Pick carries.
    List(const Pick<List>& pick) { pick.apply(*this); }

    virtual ~List() {}

    List& operator=(const List& other)
    {
        Base::operator=(other);
        return *this;
    }

    List& operator=(List&& other)
    {
        Base::operator=(std::move(other));
        return *this;
    }

    bool contains(const T& value) const
    {
        return std::find(this->begin(), this->end(), value) != this->end();
    }

    friend void swap(List& a, List& b) { a.swap(b); }
};

} // namespace Foundation
} // namespace Vantrell
