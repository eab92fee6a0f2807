// The processor check behind VectorUnit (vector_unit.h): made once per
// process, on the first call.
#include "product/vector_unit.h"

VectorUnit best_vector_unit() {
#if ZEL_HAS_VECTOR_TARGETS
    static const VectorUnit best = __builtin_cpu_supports("avx512f") ? VectorUnit::avx512
                                   : __builtin_cpu_supports("avx2")  ? VectorUnit::avx2
                                                                     : VectorUnit::generic;
    return best;
#else
    return VectorUnit::generic;
#endif
}
