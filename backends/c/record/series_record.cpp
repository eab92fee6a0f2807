// The series record's life cycle and the term order: creating, releasing and
// copying records, and comparing exponent rows. The lowest layer of the core;
// it calls nothing above it.
#include "record/series_record.h"

#include <cstring>
#include <memory>
#include <new>

#include "record/record_checks.h"

ZelDataC create_zel_data(int dimension, size_t n_terms) {
    ZelDataC data{nullptr, nullptr, n_terms, dimension};
    if (n_terms == 0) return data;
    size_t n_values = row_values(dimension, n_terms, std::bad_array_new_length());
    std::unique_ptr<int32_t[]> exponents(new_array<int32_t>(n_values));
    // complex_t value-initialises to 0 + 0i; the rows stay unwritten.
    data.coeffs = new_array<complex_t>(n_terms);
    data.exponents = exponents.release();
    return data;
}

void free_zel_data(ZelDataC* data) {
    if (data == nullptr) return;
    delete[] data->exponents;
    delete[] data->coeffs;
}

ZelDataC clone_zel_data(const ZelDataC* src) {
    require_series(src, "clone_zel_data");
    ZelDataC copy = create_zel_data(src->dimension, src->n_terms);
    // create_zel_data has checked that the row count fits.
    copy_values(copy.exponents, src->exponents, static_cast<size_t>(src->dimension) * src->n_terms);
    copy_values(copy.coeffs, src->coeffs, src->n_terms);
    return copy;
}

int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension) {
    if (dimension <= 0) return 0;
    return std::memcmp(exp1, exp2, sizeof(int32_t) * static_cast<size_t>(dimension));
}
