// The truncated field kernel on a chosen vector unit, for the tests and
// benchmarks that compare the units; biot_savart_truncated_c runs it on the
// widest unit of the processor. Internal to the module: not exported.
#pragma once

#include "c_backend.h"
#include "dense_units.h"

// biot_savart_truncated_c with its dense loops on `unit`.
void biot_savart_truncated_on(DenseUnit unit, const int32_t* all_exponents,
                              const complex_t* all_coeffs, const int32_t* shapes,
                              int32_t** result_exps, complex_t** result_coeffs,
                              int32_t** result_shapes, size_t* total_result_terms_out, int order,
                              zel_poll_fn poll, void* poll_context);
