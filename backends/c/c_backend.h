// Series arithmetic and the Biot-Savart kernel of zel_c_backend: the exported
// C++ surface of the module, gathered from the headers of the layers that
// define it (see docs/development/layers.md):
//  - record/series_record.h: complex_t, the series record ZelDataC, creating,
//    releasing and copying records, and the term order;
//  - arithmetic/series_arithmetic.h: zel_negate, zel_add, zel_multiply,
//    zel_power;
//  - truncated/truncated_series.h: zel_multiply_truncated, zel_power_truncated;
//  - kernel/field_kernels.h: biot_savart_c, biot_savart_truncated_c, its poll
//    hook zel_poll_fn and zel_stopped.
// Code outside the core includes this header; the core's own files include
// the layer headers they need, never this one.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "arithmetic/series_arithmetic.h"
#include "kernel/field_kernels.h"
#include "record/series_record.h"
#include "truncated/truncated_series.h"
