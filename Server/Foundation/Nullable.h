// An optional value held as a heap copy (absent when there is none). A plain value type;
// used on one thread at a time.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace Foundation {

template <typename T>
class Nullable
{
public:
    Nullable() : _value(nullptr) {}
    Nullable(const T& value) : _value(new T(value)) {}
    Nullable(const Nullable& other) : _value(other._value ? new T(*other._value) : nullptr) {}

    ~Nullable() { delete _value; }

    Nullable& operator=(const Nullable& other)
    {
        if (this != &other)
        {
            T* copy = other._value ? new T(*other._value) : nullptr;
            delete _value;
            _value = copy;
        }
        return *this;
    }

    // Drops any held copy and holds a copy of value.
    void assign(const T& value)
    {
        T* copy = new T(value);
        delete _value;
        _value = copy;
    }

    bool isNull() const { return _value == nullptr; }

    // The held value; raises Poco::NullValueException when absent.
    T& value()
    {
        if (!_value)
            throw Poco::NullValueException();
        return *_value;
    }

    const T& value() const
    {
        if (!_value)
            throw Poco::NullValueException();
        return *_value;
    }

private:
    T* _value;
};

} // namespace Foundation
} // namespace Vantrell
