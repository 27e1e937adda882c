// A two-way table between the enumerators of one enumeration and their names. Each
// enumeration specialises EnumString<E>::registerEnumerators(); the table is filled on first
// use (in practice during start-up, before threads share it) and never changes after.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace Vantrell {
namespace Foundation {

namespace EnumStringDetail {

// A table that is wrong is a programming error: say which check failed and stop.
[[noreturn]] inline void assertionFailed(const char* condition, int line)
{
    std::fprintf(stderr, "Assertion violation: %s in file \"Server/Foundation/EnumToString\", line %d\n",
                 condition, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace EnumStringDetail

template <class Derived, typename E>
class EnumStringBase
{
public:
    typedef std::map<std::string, E> AssocMap;

    // The name of value; empty when no name, or more than one, maps to it.
    static const std::string& from(E value)
    {
        static const std::string empty;
        const AssocMap& assocMap = getMap();
        for (typename AssocMap::const_iterator it = assocMap.begin(); it != assocMap.end(); ++it)
        {
            if (it->second != value)
                continue;
            typename AssocMap::const_iterator other = it;
            for (++other; other != assocMap.end(); ++other)
            {
                if (other->second == value)
                    return empty;
            }
            return it->first;
        }
        return empty;
    }

    // Stores the enumerator named name (exact match) in value; false and value unchanged
    // for an unknown name.
    static bool to(E& value, const std::string& name)
    {
        const AssocMap& assocMap = getMap();
        typename AssocMap::const_iterator it = assocMap.find(name);
        if (it == assocMap.end())
            return false;
        value = it->second;
        return true;
    }

    static AssocMap& getMap()
    {
        static AssocMap assocMap;
        static bool firstAccess = true;
        if (firstAccess)
        {
            firstAccess = false;
            Derived::registerEnumerators();
            if (assocMap.empty())
                EnumStringDetail::assertionFailed("!assocMap.empty()", __LINE__);
        }
        return assocMap;
    }

    static void registerEnumerator(E value, const std::string& name)
    {
        const bool bRegistered = getMap().insert(typename AssocMap::value_type(name, value)).second;
        if (!bRegistered)
            EnumStringDetail::assertionFailed("bRegistered", __LINE__);
    }
};

template <typename E>
class EnumString : public EnumStringBase<EnumString<E>, E>
{
public:
    // Specialised for each enumeration: registers every (value, name) pair.
    static void registerEnumerators();
};

} // namespace Foundation
} // namespace Vantrell
