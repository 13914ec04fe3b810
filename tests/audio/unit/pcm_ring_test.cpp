// pcm_ring_test.cpp: invariants of the single-producer/single-consumer
// sample ring, alone and with a producer and a consumer thread.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "render/pcm_ring.h"

namespace kmr::audio {
namespace {

// A float holds whole numbers exactly up to 16,777,216, so the numbered samples here can be
// compared with plain equality.
std::vector<float> sequence(float first, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = first + static_cast<float>(i);
    return samples;
}

// Appending keeps the result right however many pieces the ring hands over, for instance two when
// the queued samples span the wrap.
std::vector<float> take(PcmRing& ring, std::size_t max) {
    std::vector<float> out;
    ring.consume(max, [&](const float* samples, std::size_t n) { out.insert(out.end(), samples, samples + n); });
    return out;
}

TEST(PcmRing, NeverHoldsMoreThanItsCapacityAndKeepsOrderAcrossTheWrap) {
    PcmRing ring(6);
    ASSERT_EQ(ring.capacity(), 8u) << "rounded up to a power of two";
    EXPECT_EQ(ring.push(sequence(0, 5)), 5u);
    EXPECT_EQ(take(ring, 3), sequence(0, 3));
    // Two of the eight places are still taken by samples 3 and 4, so six of the ten go in: 5 to
    // 10.
    EXPECT_EQ(ring.push(sequence(5, 10)), 6u) << "only the free room is taken";
    EXPECT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring.push(sequence(11, 1)), 0u);
    EXPECT_EQ(take(ring, 100), sequence(3, 8)) << "the queued samples come out in order, across the wrap";
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_TRUE(take(ring, 4).empty());
}

constexpr std::size_t kTotal = 200000;

// A producer thread pushes kTotal numbered samples in odd chunks while this
// thread consumes them in odd chunks and, if `rewinds`, now and then rewinds
// by up to twice the ring's history. True if each sample came out as
// numbered, in order, and the ring never held more than it may.
bool numbered_samples_come_out_in_order(PcmRing& ring, std::size_t history, bool rewinds) {
    std::thread producer([&ring] {
        std::minstd_rand random(7);
        std::size_t next = 0;
        while (next < kTotal) {
            const std::size_t want = std::min<std::size_t>(1 + random() % 97, kTotal - next);
            // Advances only by what the ring accepted. A full ring may take part of the chunk or
            // none, and the loop then offers the rest again.
            next += ring.push(sequence(static_cast<float>(next), want));
        }
    });
    // Fixed seeds make the chunk sizes repeatable, though not how the two threads interleave.
    std::minstd_rand random(11);
    std::size_t expected = 0;  // the next sample the consumer should see
    // A mismatch is remembered and the loop runs on. Leaving early would stop the consuming, and
    // the producer could then never finish and be joined.
    bool in_order = true;
    while (expected < kTotal) {
        // A rewind may queue up to the history again on top of a full ring, hence the sum.
        in_order = in_order && ring.size() <= ring.capacity() + history;
        ring.consume(1 + random() % 131, [&](const float* samples, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                in_order = in_order && samples[i] == static_cast<float>(expected);
                ++expected;
            }
        });
        // Steps back by what the ring really gave, not by what was asked: with a history of 64 the
        // request can be 127. Testing the flag first also avoids a remainder by zero when the
        // history is 0.
        if (rewinds && random() % 4 == 0) expected -= ring.rewind(random() % (2 * history));
    }
    producer.join();
    return in_order;
}

TEST(PcmRing, AProducerAndAConsumerThreadSeeEverySampleOnceInOrder) {
    PcmRing ring(1000);  // odd request, odd chunk sizes
    EXPECT_TRUE(numbered_samples_come_out_in_order(ring, 0, false));
}

TEST(PcmRing, ARewindQueuesTheLastConsumedSamplesAgainAsFarAsItsHistoryReaches) {
    // Capacity and history together, 8 + 4 = 12, are rounded up to 16 places of storage. Four stay
    // reserved, which leaves 12 for the producer.
    PcmRing ring(8, 4);
    EXPECT_EQ(ring.capacity(), 12u) << "the storage of 16 less the history kept";
    EXPECT_EQ(ring.rewind(4), 0u) << "nothing consumed yet";
    ring.push(sequence(0, 12));
    EXPECT_EQ(ring.push(sequence(12, 1)), 0u) << "the history's room is never filled";
    EXPECT_EQ(take(ring, 3), sequence(0, 3));
    EXPECT_EQ(ring.rewind(10), 3u) << "only what was consumed";
    EXPECT_EQ(take(ring, 10), sequence(0, 10));
    // Samples 10 and 11 are still queued, so exactly ten places are free and 12 to 21 all fit.
    ring.push(sequence(12, 10));
    EXPECT_EQ(ring.rewind(10), 4u) << "no further back than the history";
    EXPECT_EQ(take(ring, 6), sequence(6, 6));
    EXPECT_EQ(ring.rewind(2), 2u);
    // The furthest sample consumed is 11, so the history begins at 8. The rewind before went back
    // to 10, which leaves only 9 and 8.
    EXPECT_EQ(ring.rewind(10), 2u) << "a second rewind reaches the history's start, counted from the furthest consumed";
    EXPECT_EQ(ring.rewind(10), 0u);
    EXPECT_EQ(take(ring, 100), sequence(8, 14)) << "in order, across the wrap, after the rewinds";
}

TEST(PcmRing, AfterARewindLeavesMoreThanTheCapacityQueuedAPushFindsNoRoom) {
    PcmRing ring(12, 4);
    ASSERT_EQ(ring.push(sequence(0, 12)), 12u);
    EXPECT_EQ(take(ring, 4), sequence(0, 4));
    EXPECT_EQ(ring.push(sequence(12, 4)), 4u) << "full again";
    EXPECT_EQ(ring.rewind(4), 4u);
    EXPECT_EQ(ring.size(), 16u) << "the capacity and the history";
    EXPECT_EQ(ring.push(sequence(16, 1)), 0u) << "no room, rather than a free count wrapped around";
    EXPECT_EQ(take(ring, 5), sequence(0, 5));
    // Taking five of the 16 queued leaves 11, one below the capacity of 12, so only sample 16 goes
    // in.
    EXPECT_EQ(ring.push(sequence(16, 2)), 1u) << "room again once the queue is below the capacity";
    EXPECT_EQ(take(ring, 100), sequence(5, 12));
}

// Rewinds here run while the producer is pushing. If it used the places kept for history, a
// rewound sample would come back with a later number and break the order.
TEST(PcmRing, AProducerNeverWritesOverWhatTheConsumerMayRewindTo) {
    constexpr std::size_t kHistory = 64;
    PcmRing ring(1000, kHistory);
    EXPECT_TRUE(numbered_samples_come_out_in_order(ring, kHistory, true))
        << "a rewound sample was overwritten, or a sample was skipped";
}

}  // namespace
}  // namespace kmr::audio
