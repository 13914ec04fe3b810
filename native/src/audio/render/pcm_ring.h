// pcm_ring.h: a bounded single-producer/single-consumer ring of float
// samples. The producer is a sink's decode thread, the consumer the render
// side. Lock-free and allocation-free after construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace kmr::audio {

class PcmRing {
public:
    // Queues at least `capacity` samples, and keeps at least the last
    // `history` consumed ones so that they can be consumed again after a
    // rewind(). The storage is rounded up to a power of two.
    explicit PcmRing(std::size_t capacity, std::size_t history = 0);
    PcmRing(const PcmRing&) = delete;
    PcmRing& operator=(const PcmRing&) = delete;

    // How many samples can be queued at most.
    std::size_t capacity() const { return mask_ + 1 - history_; }

    // Either thread: how many samples are queued (a snapshot); after a
    // rewind, up to capacity() and the history.
    std::size_t size() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

    // Producer: queues as many of `samples` as fit; returns how many.
    std::size_t push(std::span<const float> samples);

    // Consumer: hands up to `max` queued samples to `take(const float*, n)`
    // (in at most two runs), then frees them; returns how many.
    template <typename Take>
    std::size_t consume(std::size_t max, Take&& take) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t queued = head_.load(std::memory_order_acquire) - tail;
        const std::size_t n = queued < max ? queued : max;
        const std::size_t start = tail & mask_;
        const std::size_t first = n < mask_ + 1 - start ? n : mask_ + 1 - start;
        if (first > 0) take(data_.get() + start, first);
        if (n > first) take(data_.get(), n - first);
        tail_.store(tail + n, std::memory_order_release);
        if (tail + n > consumed_high_) consumed_high_ = tail + n;
        return n;
    }

    // Consumer: queues again up to `max` of the most recently consumed
    // samples, as many as the ring still keeps; returns how many. The
    // producer never writes over the kept ones, so they are as consumed.
    std::size_t rewind(std::size_t max);

private:
    std::unique_ptr<float[]> data_;
    std::size_t mask_;
    std::size_t history_;
    // Consumer only: the furthest the tail has been. The producer may have
    // read any tail up to it, so only the history_ samples before it are
    // certain to be kept.
    std::size_t consumed_high_ = 0;
    // Counters of all samples ever pushed and consumed (less those
    // rewound); they start at 0.
    alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
    alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace kmr::audio
