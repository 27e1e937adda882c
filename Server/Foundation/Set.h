// A handle that owns one standard ordered set on the heap; can be built from a Pick.
// No lock: the owner guards a set shared between threads.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <initializer_list>
#include <set>

namespace Vantrell {
namespace Foundation {

template <typename T>
class Set : public WrapperBase<std::set<T>, Set<T>>
{
public:
    typedef WrapperBase<std::set<T>, Set<T>> Base;

    Set() {}
    Set(const Set& other) : Base(other) {}
    Set(Set&& other) : Base(std::move(other)) {}
    Set(std::initializer_list<T> items) : Base(std::set<T>(items)) {}

    // Receives the content the Pick carries.
    Set(const Pick<Set>& pick) { pick.apply(*this); }

    virtual ~Set() {}

    Set& operator=(const Set& other)
    {
        Base::operator=(other);
        return *this;
    }

    Set& operator=(Set&& other)
    {
        Base::operator=(std::move(other));
        return *this;
    }

    // Inserts every element of the range that is not already present.
    template <typename InputIt>
    void insert(InputIt first, InputIt last)
    {
        this->get().insert(first, last);
    }

    void insert(const T& value) { this->get().insert(value); }

    friend void swap(Set& a, Set& b) { a.swap(b); }
};

} // namespace Foundation
} // namespace Vantrell
