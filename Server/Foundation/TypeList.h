// Compile-time argument lists of Callback and the events: TypeList<A, TypeList<B, NullType>>
// names the arguments (A, B); NullType alone names none. Marker types only, never instantiated;
// the Private traits below turn them into parameter packs.
#pragma once

#include <type_traits>

namespace Vantrell {
namespace Foundation {

class NullType
{
};

template <class Head, class Tail>
class TypeList
{
};

namespace Private {

template <class... A>
struct Pack
{
};

// The arguments of a type list as Pack<A...>.
template <class TL>
struct ArgumentPack;

template <>
struct ArgumentPack<NullType>
{
    typedef Pack<> Type;
};

template <class Head, class Tail>
struct ArgumentPack<TypeList<Head, Tail>>
{
    template <class P>
    struct Prepend;

    template <class... A>
    struct Prepend<Pack<A...>>
    {
        typedef Pack<Head, A...> Type;
    };

    typedef typename Prepend<typename ArgumentPack<Tail>::Type>::Type Type;
};

// How an argument travels through the machinery: class types by const reference, scalars and
// pointers by value, declared references as declared.
template <class T>
struct ParameterType
{
    typedef typename std::conditional<std::is_class<T>::value || std::is_union<T>::value,
                                      const T&, T>::type Type;
};

template <class T>
struct ParameterType<T&>
{
    typedef T& Type;
};

template <class TL>
struct Length;

template <>
struct Length<NullType>
{
    static constexpr int value = 0;
};

template <class Head, class Tail>
struct Length<TypeList<Head, Tail>>
{
    static constexpr int value = 1 + Length<Tail>::value;
};

// The N-th type of a list, counted from 0.
template <class TL, int N>
struct TypeAt;

template <class Head, class Tail>
struct TypeAt<TypeList<Head, Tail>, 0>
{
    typedef Head Type;
};

template <class Head, class Tail, int N>
struct TypeAt<TypeList<Head, Tail>, N>
{
    typedef typename TypeAt<Tail, N - 1>::Type Type;
};

// The list without its N-th type.
template <class TL, int N>
struct RemoveAt;

template <class Head, class Tail>
struct RemoveAt<TypeList<Head, Tail>, 0>
{
    typedef Tail Type;
};

template <class Head, class Tail, int N>
struct RemoveAt<TypeList<Head, Tail>, N>
{
    typedef TypeList<Head, typename RemoveAt<Tail, N - 1>::Type> Type;
};

} // namespace Private
} // namespace Foundation
} // namespace Vantrell
