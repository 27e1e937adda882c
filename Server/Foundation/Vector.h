// A handle that owns one standard vector on the heap, with a few convenience operations;
// can be built from a Pick. No lock: the owner guards a vector shared between threads.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace Vantrell {
namespace Foundation {

template <typename T>
class Vector : public WrapperBase<std::vector<T>, Vector<T>>
{
public:
    typedef WrapperBase<std::vector<T>, Vector<T>> Base;
    typedef typename Base::iterator iterator;
    typedef typename Base::const_iterator const_iterator;
    typedef typename Base::size_type size_type;

    Vector() {}
    Vector(const Vector& other) : Base(other) {}
    Vector(Vector&& other) : Base(std::move(other)) {}
    Vector(std::initializer_list<T> items) : Base(std::vector<T>(items)) {}

    // Receives the content the Pick carries.
    Vector(const Pick<Vector>& pick) { pick.apply(*this); }

    virtual ~Vector() {}

    Vector& operator=(const Vector& other)
    {
        Base::operator=(other);
        return *this;
    }

    Vector& operator=(Vector&& other)
    {
        Base::operator=(std::move(other));
        return *this;
    }

    void pushBack(const T& value) { this->get().push_back(value); }

    // Removes the first element equal to value, if any.
    void erase(const T& value)
    {
        iterator it = find(value);
        if (it != this->end())
            this->get().erase(it);
    }

    // Removes the element at position; returns the position, now of the next element.
    iterator erase(iterator position) { return this->get().erase(position); }

    void clear() { this->get().clear(); }

    bool contains(const T& value) const { return find(value) != this->end(); }

    iterator find(const T& value) { return std::find(this->begin(), this->end(), value); }
    const_iterator find(const T& value) const { return std::find(this->begin(), this->end(), value); }

    T& operator[](size_type index) { return this->get()[index]; }
    const T& operator[](size_type index) const { return this->get()[index]; }

    friend void swap(Vector& a, Vector& b) { a.swap(b); }
};

} // namespace Foundation
} // namespace Vantrell
