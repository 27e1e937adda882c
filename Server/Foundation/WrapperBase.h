// The common base of the container handles (Vector, List, Map, Set): owns one standard
// container on the heap for exactly its own lifetime. Copies are deep. No lock: a container
// shared between threads is guarded by its owner.
#pragma once

#include <utility>

namespace Vantrell {
namespace Foundation {

template <class Container, class Derived>
class WrapperBase
{
public:
    typedef Container ContainerType;
    typedef typename Container::value_type value_type;
    typedef typename Container::size_type size_type;
    typedef typename Container::iterator iterator;
    typedef typename Container::const_iterator const_iterator;

    WrapperBase() : _container(new Container()) {}

    WrapperBase(const WrapperBase& other) : _container(new Container(*other._container)) {}

    // The source keeps a container of its own (empty), so no handle ever holds a null one.
    WrapperBase(WrapperBase&& other) : _container(new Container())
    {
        _container->swap(*other._container);
    }

    explicit WrapperBase(const Container& content) : _container(new Container(content)) {}

    virtual ~WrapperBase()
    {
        delete _container;
        _container = nullptr;
    }

    WrapperBase& operator=(const WrapperBase& other)
    {
        if (this != &other)
            *_container = *other._container;
        return *this;
    }

    WrapperBase& operator=(WrapperBase&& other)
    {
        if (this != &other)
        {
            Container empty;
            _container->swap(empty);
            _container->swap(*other._container);
        }
        return *this;
    }

    // The standard container, for iteration, size and every standard operation.
    Container& get() { return *_container; }
    const Container& get() const { return *_container; }
    Container& operator*() { return *_container; }
    const Container& operator*() const { return *_container; }
    Container* operator->() { return _container; }
    const Container* operator->() const { return _container; }

    iterator begin() { return _container->begin(); }
    iterator end() { return _container->end(); }
    const_iterator begin() const { return _container->begin(); }
    const_iterator end() const { return _container->end(); }
    size_type size() const { return _container->size(); }
    bool empty() const { return _container->empty(); }

    // Exchanges the content of the two containers.
    void swap(WrapperBase& other) { _container->swap(*other._container); }

    bool operator==(const WrapperBase& other) const { return *_container == *other._container; }
    bool operator!=(const WrapperBase& other) const { return *_container != *other._container; }

private:
    Container* _container;
};

} // namespace Foundation
} // namespace Vantrell
