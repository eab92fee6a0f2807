// The memory limit of the truncated layer and its check, and the row counts
// the estimates are made of.
#include "truncated/work_limits.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::atomic<size_t> memory_limit{default_memory_limit};

// Return `bytes` as a short text with a binary unit ("1.5 GiB").
std::string shown_bytes(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t u = 0;
    while (bytes >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024.0;
        ++u;
    }
    char text[64];
    if (std::isinf(bytes)) return "more than can be counted";
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.3g %s", bytes, units[u]);
    return text;
}

}  // namespace

size_t truncated_memory_limit() { return memory_limit.load(std::memory_order_relaxed); }

void set_truncated_memory_limit(size_t bytes) {
    memory_limit.store(bytes, std::memory_order_relaxed);
}

void require_memory(double bytes, const char* function) {
    const size_t limit = truncated_memory_limit();
    if (limit == 0 || !(bytes > static_cast<double>(limit))) return;
    throw zel_memory_refused(std::string(function) + ": the call needs about " +
                             shown_bytes(bytes) + ", over the memory limit of " +
                             shown_bytes(static_cast<double>(limit)) + " (" +
                             std::to_string(limit) + " bytes); lower the order or raise the limit");
}

double rows_up_to(int variables, int order) {
    // C(order + variables, variables), as a product of ratios.
    double rows = 1.0;
    for (int k = 1; k <= variables && std::isfinite(rows); ++k) {
        rows = rows * (static_cast<double>(order) + k) / k;
    }
    return rows;
}
