// pcm_ring.cpp: the producer side of the sample ring.
#include "pcm_ring.h"

#include <algorithm>
#include <bit>

namespace kmr::audio {

// Rounding up to a power of two lets `& mask_` replace a modulo: a request for 1000 gives 1024
// slots and mask 1023.
PcmRing::PcmRing(std::size_t capacity)
    : data_(std::make_unique<float[]>(std::bit_ceil(capacity))), mask_(std::bit_ceil(capacity) - 1) {}

std::size_t PcmRing::push(std::span<const float> samples) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t free = capacity() - (head - tail_.load(std::memory_order_acquire));
    const std::size_t n = std::min(free, samples.size());
    const std::size_t start = head & mask_;
    // A run that passes the storage's end is split: with 1024 slots, start 1000 and n 100, 24
    // samples go at the end and 76 at the front.
    const std::size_t first = std::min(n, capacity() - start);
    std::copy_n(samples.data(), first, data_.get() + start);
    std::copy_n(samples.data() + first, n - first, data_.get());
    // Stored after the copies, with release, so that a thread acquiring the new head also sees the
    // samples below it.
    head_.store(head + n, std::memory_order_release);
    return n;
}

}  // namespace kmr::audio
