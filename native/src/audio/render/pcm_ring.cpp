// pcm_ring.cpp: the producer side of the sample ring, and the rewind.
#include "render/pcm_ring.h"

#include <algorithm>
#include <bit>

namespace kmr::audio {

PcmRing::PcmRing(std::size_t capacity, std::size_t history)
    : data_(std::make_unique<float[]>(std::bit_ceil(capacity + history))),
      mask_(std::bit_ceil(capacity + history) - 1),
      history_(history) {}

std::size_t PcmRing::push(std::span<const float> samples) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // A rewind moves the tail back by at most history_, into room that
    // this bound leaves alone, so a tail read before it is still safe. After
    // a rewind more than capacity() may be queued: then nothing fits.
    const std::size_t queued = head - tail_.load(std::memory_order_acquire);
    const std::size_t free = queued < capacity() ? capacity() - queued : 0;
    const std::size_t n = std::min(free, samples.size());
    const std::size_t start = head & mask_;
    const std::size_t first = std::min(n, mask_ + 1 - start);
    std::copy_n(samples.data(), first, data_.get() + start);
    std::copy_n(samples.data() + first, n - first, data_.get());
    head_.store(head + n, std::memory_order_release);
    return n;
}

std::size_t PcmRing::rewind(std::size_t max) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t oldest_kept = consumed_high_ > history_ ? consumed_high_ - history_ : 0;
    const std::size_t n = std::min(max, tail - oldest_kept);
    tail_.store(tail - n, std::memory_order_release);
    return n;
}

}  // namespace kmr::audio
