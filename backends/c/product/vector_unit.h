// The vector units that the core's loops are compiled for, the one check of
// which of them this processor runs (best_vector_unit, vector_unit.cpp), and
// the one way of compiling code for each unit. Used by the product paths
// (product/) and by the truncated layer above them (truncated/).
//
// Code for one unit carries the unit's target attribute (ZEL_TARGET_AVX2,
// ZEL_TARGET_AVX512) and is compiled only where this build has vector targets
// (ZEL_HAS_VECTOR_TARGETS), so that no inline function is shared between
// units:
//  - a loop written once over GCC vector types is a template forced inline
//    (ZEL_INLINE) into one function per unit, defined by ZEL_FOR_EACH_UNIT
//    and chosen by ZEL_UNIT_COPY;
//  - a loop written with one unit's intrinsics lives in a file of its own
//    named for the unit (<name>_avx2.cpp, <name>_avx512.cpp), its functions
//    declared beside the portable ones they stand in for.
// The unit is chosen at run time; every unit performs the same IEEE
// operations in the same order (floating-point contraction is off), so all
// give the same bits, with one exception: the real sums of the truncated
// layer's padded product on AVX-512 fuse their multiply-adds and add them in
// another order (truncated/run_products_avx512.cpp).
#pragma once

// The units, narrowest first: the build's baseline instructions (SSE2 on
// x86), AVX2, and AVX-512 (the AVX512F instructions).
enum class VectorUnit { generic, avx2, avx512 };

// Return the widest unit this processor runs (generic where the build has no
// vector targets).
VectorUnit best_vector_unit();

#define ZEL_INLINE inline __attribute__((always_inline))

// Vector code only on x86, where every double operation of the core is SSE2
// arithmetic of exactly double precision (on 32-bit x86 through the core's
// floating-point model), so the vector lanes round as scalar code does.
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
// name_avx512 for a VectorUnit.
#if ZEL_HAS_VECTOR_TARGETS
#define ZEL_FOR_EACH_UNIT(define) \
    define(generic, , v2d) define(avx2, ZEL_TARGET_AVX2, v4d) define(avx512, ZEL_TARGET_AVX512, v8d)
#define ZEL_UNIT_COPY(unit, name)                 \
    ((unit) == VectorUnit::avx512 ? name##_avx512 \
     : (unit) == VectorUnit::avx2 ? name##_avx2   \
                                  : name##_generic)
#else
#define ZEL_FOR_EACH_UNIT(define) define(generic, , v2d)
#define ZEL_UNIT_COPY(unit, name) ((void)(unit), name##_generic)
#endif
