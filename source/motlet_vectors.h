/* motlet~: the one vector builtin whose spelling depends on the compiler, for the vector
 * builds of the mixing loop (motlet_mix_loop.h) and the recording (motlet_live.cpp). */
#pragma once

#include "motlet.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace motlet {
namespace {

/* Inlined wherever it is called: no vector crosses a call (see motlet_mix_loop.h). */
#pragma GCC diagnostic ignored "-Wpsabi"

/* Elements I... of the lanes of a followed by those of b, as a vector of as many
   elements: clang's __builtin_shufflevector, which GCC has from version 12 on. GCC 11
   (Ubuntu 22.04's compiler) gets the same permutation from __builtin_shuffle with the same
   constant indices where the result is as wide as a; where it is twice as wide, from a
   and b joined (in 64-bit pieces, which GCC 11 joins in one instruction, where it would
   take lane by lane apart) and shuffled; where it is narrower, from the lanes taken one by
   one, which GCC 11 folds into a permutation. */
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define MOTLET_HAS_SHUFFLEVECTOR 1
#endif
#endif

template <typename V>
using lane_type = std::remove_cv_t<std::remove_reference_t<decltype(V{}[0])>>;

/* Element k of a and then b, where a and b hold N each. */
template <int k, int N, typename V>
MOTLET_INLINE lane_type<V> lane_of(const V &a, const V &b)
{
    if constexpr (k < N)
        return a[k];
    else
        return b[k - N];
}

#if !defined(MOTLET_HAS_SHUFFLEVECTOR)
/* a and b side by side, their 64-bit pieces c... each */
template <typename Q, typename V, size_t... c>
MOTLET_INLINE Q pieces_of(V a, V b, std::index_sequence<c...>)
{
    uint64_t x[sizeof...(c)], y[sizeof...(c)];
    std::memcpy(x, &a, sizeof a);
    std::memcpy(y, &b, sizeof b);
    return Q{x[c]..., y[c]...};
}

template <int... I>
constexpr bool in_order()
{
    constexpr int at[] = {I...};
    for (int k = 0; k < (int)sizeof...(I); k++)
        if (at[k] != k)
            return false;
    return true;
}
#endif

template <int... I, typename V>
MOTLET_INLINE auto shuffle(V a, V b)
{
    typedef lane_type<V> E;
    typedef E R __attribute__((vector_size(sizeof...(I) * sizeof(E))));
#if defined(MOTLET_HAS_SHUFFLEVECTOR)
    return (R)__builtin_shufflevector(a, b, I...);
#else
    constexpr int N = (int)(sizeof(V) / sizeof(E));
    typedef std::conditional_t<sizeof(E) == 8, int64_t, int32_t> M;
    if constexpr (sizeof...(I) == N)
    {
        typedef M mask __attribute__((vector_size(sizeof(V))));
        return (R)__builtin_shuffle(a, b, mask{I...});
    }
    else if constexpr (sizeof...(I) == 2 * N && sizeof(V) % 8 == 0)
    {
        typedef uint64_t Q __attribute__((vector_size(2 * sizeof(V))));
        const R ab = (R)pieces_of<Q>(a, b, std::make_index_sequence<sizeof(V) / 8>());
        if constexpr (in_order<I...>())
            return ab;
        else
        {
            typedef M mask __attribute__((vector_size(sizeof(R))));
            return (R)__builtin_shuffle(ab, mask{I...});
        }
    }
    else
        return R{lane_of<I, N>(a, b)...};
#endif
}

}  // namespace
}  // namespace motlet
