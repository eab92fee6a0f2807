// The vector units that the truncated layer's loops are compiled for, and the
// means of compiling one loop for each: the loop body is a template forced
// inline into one function per unit carrying the unit's target attribute, so
// that each copy is vectorised for its unit and no inline function is shared
// between units. The unit is chosen at run time (best_lane_unit); every unit
// performs the same IEEE operations in the same order (floating-point
// contraction is off), so all give the same bits.
#pragma once

// The units, narrowest first.
enum class LaneUnit { generic, avx2, avx512 };

// Return the widest unit this processor runs.
LaneUnit best_lane_unit();

#define ZEL_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define ZEL_HAS_VECTOR_TARGETS 1
#define ZEL_TARGET_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define ZEL_TARGET_AVX512 __attribute__((target("avx512f")))
#else
// GCC also prefers whole 512-bit vectors there.
#define ZEL_TARGET_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))
#endif
#else
#define ZEL_HAS_VECTOR_TARGETS 0
#endif

// Eight doubles: one vector of AVX-512, two of AVX2, four of SSE2.
typedef double v8d __attribute__((vector_size(64)));
// The vectors of AVX2 and of SSE2, for loops that name each unit's own width.
typedef double v4d __attribute__((vector_size(32)));
typedef double v2d __attribute__((vector_size(16)));
