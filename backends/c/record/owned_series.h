// OwnedSeries: sole owner of one series record, released when the owner goes
// out of scope. Used wherever a function holds intermediate series, so that an
// exception leaving it frees every series made so far.
#pragma once

#include "record/series_record.h"

class OwnedSeries {
public:
    OwnedSeries() : series_{nullptr, nullptr, 0, 0} {}
    explicit OwnedSeries(ZelDataC series) : series_(series) {}
    ~OwnedSeries() { free_zel_data(&series_); }
    OwnedSeries(const OwnedSeries&) = delete;
    OwnedSeries& operator=(const OwnedSeries&) = delete;
    OwnedSeries(OwnedSeries&& other) noexcept : series_(other.release()) {}
    OwnedSeries& operator=(OwnedSeries&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    ZelDataC* get() { return &series_; }
    const ZelDataC* get() const { return &series_; }
    ZelDataC* operator->() { return &series_; }
    const ZelDataC* operator->() const { return &series_; }

    // Release the held series and take ownership of `series` instead.
    void reset(ZelDataC series) {
        free_zel_data(&series_);
        series_ = series;
    }

    // Give up ownership: return the record and hold an empty one.
    ZelDataC release() {
        ZelDataC out = series_;
        series_ = ZelDataC{nullptr, nullptr, 0, 0};
        return out;
    }

private:
    ZelDataC series_;
};
