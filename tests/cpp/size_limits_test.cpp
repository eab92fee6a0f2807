// Counts too large for memory: every operation must fail with the standard
// library's exception for a too-large request, never allocate a size that
// wrapped around. The counts are chosen relative to the width of size_t, so
// the same cases overflow 32 bits in the 32-bit build (`make test32`) and 64
// bits here. The records are fakes: huge term counts over tiny arrays, which
// the operations must reject before reading a single row.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"

namespace {

constexpr size_t kBits = sizeof(size_t) * CHAR_BIT;
constexpr size_t kMax = SIZE_MAX;

// A record claiming n_terms terms over storage for one term, which no
// correct operation reads before failing.
ZelDataC fake_series(int dimension, size_t n_terms) {
    static int32_t rows[8] = {};
    static complex_t coeffs[1] = {};
    return ZelDataC{rows, coeffs, n_terms, dimension};
}

struct LimitCase {
    const char* name;
    std::function<ZelDataC()> call;
    const std::type_info* error;
    const char* message;  // what() of the error, or nullptr when not fixed
};

const char* const kMaxSize = "cannot create std::vector larger than max_size()";
const char* const kReserve = "vector::reserve";

TEST(SizeLimits, TooLargeCountsFailWithTheStandardErrors) {
    const LimitCase cases[] = {
        // create_zel_data: dimension * n_terms, and the byte counts, in size_t.
        {"create: rows overflow", [] { return create_zel_data(3, kMax / 2); },
         &typeid(std::bad_array_new_length), nullptr},
        {"create: rows wrap to a small count", [] { return create_zel_data(2, (kMax >> 1) + 2); },
         &typeid(std::bad_array_new_length), nullptr},
        {"create: row bytes overflow", [] { return create_zel_data(1, kMax / 4 + 1); },
         &typeid(std::bad_array_new_length), nullptr},
        {"create: coefficient bytes overflow", [] { return create_zel_data(0, kMax / 16 + 1); },
         &typeid(std::bad_array_new_length), nullptr},
        {"create: negative dimension", [] { return create_zel_data(-1, 1); },
         &typeid(std::bad_array_new_length), nullptr},

        // zel_add reserves (na + nb) * d rows, then na + nb coefficients.
        {"add: na + nb overflows",
         [] {
             ZelDataC a = fake_series(1, kMax / 2 + 1), b = fake_series(1, kMax / 2 + 1);
             return zel_add(&a, &b);
         },
         &typeid(std::length_error), kReserve},
        {"add: rows overflow",
         [] {
             ZelDataC a = fake_series(3, kMax / 4), b = fake_series(3, kMax / 4);
             return zel_add(&a, &b);
         },
         &typeid(std::length_error), kReserve},
        {"add: rows beyond max_size",
         [] {
             ZelDataC a = fake_series(1, kMax / 8), b = fake_series(1, kMax / 8);
             return zel_add(&a, &b);
         },
         &typeid(std::length_error), kReserve},
        {"add: coefficients beyond max_size",
         [] {
             ZelDataC a = fake_series(0, kMax / 32), b = fake_series(0, kMax / 32);
             return zel_add(&a, &b);
         },
         &typeid(std::length_error), kReserve},

        // zel_multiply makes na * nb * d rows, then reserves na * nb terms.
        {"multiply: na * nb overflows",
         [] {
             ZelDataC a = fake_series(1, size_t{1} << (kBits / 2));
             return zel_multiply(&a, &a);
         },
         &typeid(std::length_error), kMaxSize},
        {"multiply: rows overflow",
         [] {
             ZelDataC a = fake_series(2, size_t{1} << (kBits / 2 - 1));
             ZelDataC b = fake_series(2, size_t{1} << (kBits / 2));
             return zel_multiply(&a, &b);
         },
         &typeid(std::length_error), kMaxSize},
        {"multiply: rows wrap to a small count",
         [] {
             ZelDataC a = fake_series(4, size_t{1} << (kBits / 2 - 1));
             ZelDataC b = fake_series(4, (size_t{1} << (kBits / 2 - 1)) + 1);
             return zel_multiply(&a, &b);
         },
         &typeid(std::length_error), kMaxSize},
        {"multiply: rows beyond max_size",
         [] {
             ZelDataC a = fake_series(1, size_t{1} << (kBits / 2 - 1));
             ZelDataC b = fake_series(1, size_t{1} << (kBits / 2));
             return zel_multiply(&a, &b);
         },
         &typeid(std::length_error), kMaxSize},
        {"multiply: terms beyond max_size",
         [] {
             ZelDataC a = fake_series(0, size_t{1} << (kBits / 2 - 1));
             ZelDataC b = fake_series(0, size_t{1} << (kBits / 2 - 1));
             return zel_multiply(&a, &b);
         },
         &typeid(std::length_error), kReserve},

        // zel_power's all-zero row takes the dimension as a size_t count.
        {"power -0.5: negative dimension",
         [] {
             ZelDataC a{nullptr, nullptr, 0, -1};
             return zel_power(&a, -0.5);
         },
         &typeid(std::length_error), kMaxSize},
    };

    std::vector<LimitCase> all(std::begin(cases), std::end(cases));
    if (kBits == 32) {
        // Rows wrap around to 4 values while the 4 coefficients fit; with a
        // 64-bit size_t this would be a real allocation of 16 GiB.
        all.push_back({"create: rows wrap, coefficients fit",
                       [] { return create_zel_data(0x40000001, 4); },
                       &typeid(std::bad_array_new_length), nullptr});
    }

    for (const LimitCase& c : all) {
        SCOPED_TRACE(c.name);
        try {
            OwnedSeries result(c.call());
            ADD_FAILURE() << "no exception; got a record of " << result->n_terms << " terms";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), *c.error) << "caught " << typeid(e).name() << ": " << e.what();
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

}  // namespace
