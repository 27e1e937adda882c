// A handle that owns one standard ordered map on the heap (ordered by the key's operator<),
// with checked and defaulted look-ups; can be built from a Pick. No lock: the owner guards a
// map shared between threads.
#pragma once

#include "Server/Foundation/Pick.h"
#include "Server/Foundation/WrapperBase.h"

#include <initializer_list>
#include <map>
#include <stdexcept>

namespace Vantrell {
namespace Foundation {

template <typename K, typename V>
class Map : public WrapperBase<std::map<K, V>, Map<K, V>>
{
public:
    typedef WrapperBase<std::map<K, V>, Map<K, V>> Base;
    typedef typename Base::iterator iterator;
    typedef typename Base::const_iterator const_iterator;
    typedef K key_type;
    typedef V mapped_type;

    Map() {}
    Map(const Map& other) : Base(other) {}
    Map(Map&& other) : Base(std::move(other)) {}
    Map(std::initializer_list<std::pair<const K, V>> items) : Base(std::map<K, V>(items)) {}

    // Receives the content the Pick carries.
    Map(const Pick<Map>& pick) { pick.apply(*this); }

    virtual ~Map() {}

    Map& operator=(const Map& other)
    {
        Base::operator=(other);
        return *this;
    }

    Map& operator=(Map&& other)
    {
        Base::operator=(std::move(other));
        return *this;
    }

    iterator lowerBound(const K& key) { return this->get().lower_bound(key); }
    const_iterator lowerBound(const K& key) const { return this->get().lower_bound(key); }

    // The value stored under key; a missing key raises std::out_of_range.
    V& at(const K& key)
    {
        iterator it = lowerBound(key);
        if (it == this->end() || key < it->first)
            throw std::out_of_range("Map index is out of range");
        return it->second;
    }

    const V& at(const K& key) const
    {
        const_iterator it = lowerBound(key);
        if (it == this->end() || key < it->first)
            throw std::out_of_range("Map index is out of range");
        return it->second;
    }

    // The value stored under key, or defaultValue; never inserts.
    const V& get(const K& key, const V& defaultValue) const
    {
        const_iterator it = lowerBound(key);
        if (it == this->end() || key < it->first)
            return defaultValue;
        return it->second;
    }

    using Base::get;

    V& operator[](const K& key) { return this->get()[key]; }

    friend void swap(Map& a, Map& b) { a.swap(b); }
};

} // namespace Foundation
} // namespace Vantrell
