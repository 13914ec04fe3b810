// playout_test.cpp: a sink's playout against a model of the device's queue:
// a rewind gives back exactly what was output, silence included, and every
// sample is heard once, in order, whatever the order of pushes, renders,
// underruns and rewinds.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "playout.h"

namespace kmr::audio {
namespace {

constexpr std::size_t kWindow = 48;

// The device: what it was given, frame by frame (the left channel; samples
// are numbered from 1, silence is 0), and where the output writes next. It
// played 8 frames of silence before the playout's first render.
struct Device {
    std::vector<float> frames = std::vector<float>(8, 0.0f);
    std::size_t written = 8;

    std::vector<float> render(Playout& playout, std::size_t n, float gain = 1.0f) {
        std::vector<float> stereo(n * 2, 0.0f);
        playout.mix_into(stereo.data(), n, gain);
        frames.resize(written);
        for (std::size_t f = 0; f < n; ++f) frames.push_back(stereo[2 * f] / gain);
        written += n;
        return {frames.end() - static_cast<std::ptrdiff_t>(n), frames.end()};
    }
    void rewind(Playout& playout, std::size_t n) {
        playout.rewind(n);
        written -= n;
    }
    std::vector<float> last(std::size_t n) const {
        return {frames.begin() + static_cast<std::ptrdiff_t>(written - n),
                frames.begin() + static_cast<std::ptrdiff_t>(written)};
    }
};

std::vector<float> numbered_frames(float first, std::size_t frames) {
    std::vector<float> stereo;
    for (std::size_t f = 0; f < frames; ++f) stereo.insert(stereo.end(), 2, first + static_cast<float>(f));
    return stereo;
}

std::vector<float> blocks(std::initializer_list<std::pair<float, std::size_t>> runs) {
    std::vector<float> frames;
    for (auto [first, n] : runs) {
        for (std::size_t f = 0; f < n; ++f) frames.push_back(first == 0 ? 0.0f : first + static_cast<float>(f));
    }
    return frames;
}

// Cases where the ring ran short in the window a rewind reaches: the same
// frames come back, silence where there was silence, and the ring is
// rewound only by what it gave.
struct ShortRing {
    const char* name;
    std::size_t before_rewind;  // frames pushed, then 8-frame renders of this many frames
    std::size_t pushed_later;   // frames pushed between the renders and the rewind
    std::size_t rewound;
    std::vector<float> expected;  // the rewound frames as rendered again
};

void PrintTo(const ShortRing& c, std::ostream* out) { *out << c.name; }

class PlayoutShortRing : public testing::TestWithParam<ShortRing> {};

TEST_P(PlayoutShortRing, ARewindRendersAgainExactlyWhatWasOutput) {
    const ShortRing& c = GetParam();
    Playout playout(256, kWindow);
    Device device;
    playout.push(numbered_frames(1, 20));
    for (std::size_t done = 0; done < c.before_rewind; done += 8) device.render(playout, 8);
    playout.push(numbered_frames(21, c.pushed_later));
    const std::vector<float> output = device.last(c.rewound);
    ASSERT_EQ(output, c.expected) << "the fixture's own picture of what was output";
    device.rewind(playout, c.rewound);
    EXPECT_EQ(playout.ready_frames(), c.rewound + c.pushed_later) << "what is given again is ready, silence included";
    EXPECT_EQ(device.render(playout, c.rewound), output);
    EXPECT_EQ(device.render(playout, 4), blocks({{c.pushed_later ? 21.0f : 0.0f, 4}}))
        << "then on from the first sample not yet given";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutShortRing,
    testing::Values(
        // The source ended (or stalled) after 20 frames: 20 samples, then silence.
        ShortRing{"source_ended_silence_only", 40, 0, 16, blocks({{0, 16}})},
        ShortRing{"source_ended_samples_then_silence", 32, 0, 16, blocks({{17, 4}, {0, 12}})},
        // A stall that ended: samples came back after the silence.
        ShortRing{"ring_emptied_during_the_window", 32, 8, 24, blocks({{9, 12}, {0, 12}})},
        // More than the sink ever rendered: the frames before its first are silence.
        ShortRing{"reaching_before_the_first_render", 24, 8, 32, blocks({{0, 8}, {1, 20}, {0, 4}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Random pushes, renders with and without underrun, and rewinds of up to
// the window (less what is still to be given again), each rewound stretch
// then checked as rendered again at a new gain.
TEST(Playout, EverySampleIsHeardOnceInOrderAndEveryRewindGivesBackWhatWasOutput) {
    std::minstd_rand random(5);
    Playout playout(200, kWindow);
    Device device;
    float next_sample = 1;
    std::size_t pending_replay = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (random() % 4) {
            case 0: {
                const std::size_t frames = random() % 40;
                const std::vector<float> stereo = numbered_frames(next_sample, frames);
                next_sample += static_cast<float>(playout.push(stereo) / 2);
                break;
            }
            case 1:
            case 2: {
                const std::size_t frames = 1 + random() % 30;
                device.render(playout, frames);
                pending_replay -= std::min(pending_replay, frames);
                break;
            }
            case 3: {
                const std::size_t reach = std::min(kWindow - pending_replay, device.written);
                const std::size_t frames = random() % (reach + 1);
                const std::vector<float> output = device.last(frames);
                device.rewind(playout, frames);
                ASSERT_EQ(device.render(playout, frames, 0.5f), output) << "step " << step;
                break;
            }
        }
    }
    float expected = 1;
    for (std::size_t f = 0; f < device.written; ++f) {
        if (device.frames[f] == 0) continue;
        ASSERT_EQ(device.frames[f], expected) << "frame " << f << ": a sample twice, or one skipped";
        ++expected;
    }
    EXPECT_GT(expected, 10000.0f) << "the run heard a good part of what was pushed";
}

}  // namespace
}  // namespace kmr::audio
