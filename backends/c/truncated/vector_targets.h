// The vector units that the truncated layer's loops are compiled for, and the
// means of compiling one loop for each: the loop body is a template forced
// inline into one function per unit carrying the unit's target attribute, so
// that each copy is vectorised for its unit and no inline function is shared
// between units. The unit is chosen at run time (best_lane_unit); every unit
// performs the same IEEE operations in the same order (floating-point
// contraction is off), so all give the same bits, with one exception: the
// real sums of the padded product on AVX-512 fuse their multiply-adds and add
// them in another order (run_products_avx512.cpp).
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

// Define one copy of a loop per unit this build compiles for:
// define(unit, attributes, Lane), Lane the unit's own vector of doubles.
// ZEL_UNIT_COPY(unit, name) is then the copy name_generic, name_avx2 or
// name_avx512 for a LaneUnit.
#if ZEL_HAS_VECTOR_TARGETS
#define ZEL_FOR_EACH_UNIT(define) \
    define(generic, , v2d) define(avx2, ZEL_TARGET_AVX2, v4d) define(avx512, ZEL_TARGET_AVX512, v8d)
#define ZEL_UNIT_COPY(unit, name)               \
    ((unit) == LaneUnit::avx512 ? name##_avx512 \
     : (unit) == LaneUnit::avx2 ? name##_avx2   \
                                : name##_generic)
#else
#define ZEL_FOR_EACH_UNIT(define) define(generic, , v2d)
#define ZEL_UNIT_COPY(unit, name) ((void)(unit), name##_generic)
#endif
