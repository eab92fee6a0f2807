// Tests of the series record, term order, negation, addition, multiplication
// and powers.
#include <gtest/gtest.h>

#include "c_backend.h"
#include "owned_series.h"

namespace {

TEST(SeriesSmoke, PowerOfOnePlusY) {
    int32_t rows[] = {0, 1};
    complex_t coeffs[] = {1.0, 1.0};
    ZelDataC a{rows, coeffs, 2, 1};
    OwnedSeries r(zel_power(&a, -0.5));
    ASSERT_EQ(r->n_terms, 16u);
    EXPECT_EQ(r->coeffs[15], complex_t(-9694845.0 / 67108864, 0.0));
    OwnedSeries cube(zel_power(&a, 3.0));
    ASSERT_EQ(cube->n_terms, 4u);
    EXPECT_EQ(cube->coeffs[1], complex_t(3.0, 0.0));
}

}  // namespace
