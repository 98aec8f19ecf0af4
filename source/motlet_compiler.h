/* motlet~: what the object asks of the compiler, wherever its sources are compiled: by
 * its own CMake, or by a host that builds them by its own rules (a plugdata-style build,
 * a phone app, the browser). motlet.h includes it first, so it holds for every unit.
 *
 * - No contraction into fused multiply-adds. The object's samples are the same bits on
 *   every platform because every product is rounded before it is added; its CMake says
 *   so with -ffp-contract=off, and these pragmas say it again in the sources, for a build
 *   that passes none of its flags. GCC, which otherwise contracts on any processor with a
 *   fused multiply-add (arm64, x86-64 with -mfma), ignores the standard pragma and takes
 *   its own; clang takes both. Clang's -ffp-contract=fast and -ffast-math override every
 *   pragma, and GCC's -ffast-math changes more than contraction (NaN tests, the order of
 *   sums): such flags must not reach the object's sources.
 * - The mixing loop and the recording: written in GNU C++'s vector types (GCC, clang,
 *   emscripten), or, for a compiler without them (MSVC) or where the build asks for it
 *   (MOTLET_PORTABLE), in standard C++17 alone. Both give the same bits. The rest of the
 *   object is standard C++ in both, but for the hints below, which the standard build
 *   drops, and where it asks for the lowest set bit of a word (a builtin, or a table). */
#pragma once

#include <cstdint>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#else
#pragma STDC FP_CONTRACT OFF
#endif

#if defined(_MSC_VER) && !defined(MOTLET_PORTABLE)
#define MOTLET_PORTABLE 1
#endif

/* A routine, or a lambda, the loops want inlined wherever it is called; one they want
   called. */
#if defined(MOTLET_PORTABLE)
#define MOTLET_INLINE inline
#define MOTLET_INLINE_LAMBDA
#define MOTLET_NOINLINE
#else
#define MOTLET_INLINE inline __attribute__((always_inline))
#define MOTLET_INLINE_LAMBDA __attribute__((always_inline))
#define MOTLET_NOINLINE __attribute__((noinline))
#endif

namespace motlet {
/* The index of the lowest set bit of a word that has one. */
#if defined(MOTLET_PORTABLE)
MOTLET_INLINE int lowest_bit(uint64_t x)
{
    /* the lowest bit alone, times a de Bruijn sequence: its top six bits are a different
       number for each of the 64 places */
    static constexpr unsigned char places[64] = {0, 1, 2, 53, 3, 7, 54, 27, 4, 38, 41, 8, 34, 55,
        48, 28, 62, 5, 39, 46, 44, 42, 22, 9, 24, 35, 59, 56, 49, 18, 29, 11, 63, 52, 6, 26, 37, 40,
        33, 47, 61, 45, 43, 21, 23, 58, 17, 10, 51, 25, 36, 32, 60, 20, 57, 16, 50, 31, 19, 15, 30,
        14, 13, 12};
    return places[((x & (0 - x)) * 0x022fdd63cc95386dull) >> 58];
}
#else
MOTLET_INLINE int lowest_bit(unsigned x)
{
    return __builtin_ctz(x);
}

MOTLET_INLINE int lowest_bit(uint64_t x)
{
    return __builtin_ctzll(x);
}
#endif
}  // namespace motlet
