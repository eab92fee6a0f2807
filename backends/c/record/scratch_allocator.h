// Memory for the arrays that one thread of a kernel writes over and over (its
// scratch): every block starts on a pair of cache lines and fills whole pairs,
// so that no two threads' scratch shares a line.
//
// Why: a result made on one thread is often freed on another (the caller frees
// the series a worker made), and the allocator then hands that memory to the
// freeing thread's next requests. Without the padding, two threads' scratch
// arrays could end up side by side in one line, and every write of one would
// take the line from the other (false sharing): on a machine of 8 cores it
// made the threads of the truncated kernel up to a third slower than a thread
// alone. Pairs of lines, because the processor fetches lines in pairs.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// Bytes of the unit a scratch block is aligned to and padded to.
constexpr size_t scratch_line_bytes = 128;

// A standard allocator whose blocks are aligned to scratch_line_bytes and
// padded to a multiple of it.
template <class T>
struct ScratchAllocator {
    using value_type = T;

    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) {}

    // Return uninitialised memory for n values of T.
    T* allocate(size_t n) {
        if (n > (static_cast<size_t>(-1) - scratch_line_bytes) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(
            ::operator new(padded_bytes(n), std::align_val_t(scratch_line_bytes)));
    }
    // Give back memory that allocate(n) returned.
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(scratch_line_bytes)); }

    // The bytes of a block of n values: whole units.
    static size_t padded_bytes(size_t n) {
        return (n * sizeof(T) + scratch_line_bytes - 1) / scratch_line_bytes * scratch_line_bytes;
    }

    template <class U>
    bool operator==(const ScratchAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const ScratchAllocator<U>&) const {
        return false;
    }
};

// A vector of a thread's scratch.
template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// The deleter of a ScratchArray.
template <class T>
struct ScratchDelete {
    void operator()(T* p) const { ScratchAllocator<T>().deallocate(p, 0); }
};

// An array of n values of a trivial type in scratch memory (uninitialised).
template <class T>
using ScratchArray = std::unique_ptr<T[], ScratchDelete<T>>;

// Return a ScratchArray of n uninitialised values.
template <class T>
ScratchArray<T> make_scratch_array(size_t n) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_constructible_v<T>);
    return ScratchArray<T>(ScratchAllocator<T>().allocate(n));
}
