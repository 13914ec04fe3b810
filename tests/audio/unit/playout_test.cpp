// playout_test.cpp: a sink's playout against a model of the device's queue:
// a rewind gives back exactly what was output, silence included, and every
// sample is heard once, in order, whatever the order of pushes, renders,
// underruns and rewinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "render/playout.h"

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

// A model of the playout as the device sees it: what each render gives,
// frame by frame, and how much is ready. Frames rewound are given again as
// they were, silence included, as far back as the window from the newest
// frame given; further back, as silence (their samples are lost); then new
// samples in order, and silence where none is queued.
struct Model {
    explicit Model(const Device& device) : given(device.frames), newest(device.written) {}

    std::vector<float> given;  // the frame last given at each device position, rewound or not
    std::size_t newest;      // one past the newest device position given
    float next_new = 1;      // the next sample given for the first time
    float pushed_end = 1;    // one past the newest sample pushed
    std::size_t lost = 0;    // samples given once, rewound, and beyond the window when given again

    std::size_t ready(const Device& device) const {
        return newest - device.written + static_cast<std::size_t>(pushed_end - next_new);
    }
    std::vector<float> render(const Device& device, std::size_t n) {
        std::vector<float> expected;
        for (std::size_t p = device.written; p < device.written + n; ++p) {
            if (p < newest) {
                const bool kept = p + kWindow >= newest;
                expected.push_back(kept ? given[p] : 0.0f);
                lost += !kept && given[p] != 0;
            } else {
                expected.push_back(next_new < pushed_end ? next_new++ : 0.0f);
            }
        }
        given.resize(std::max(given.size(), device.written + n));
        std::copy(expected.begin(), expected.end(), given.begin() + static_cast<std::ptrdiff_t>(device.written));
        newest = std::max(newest, device.written + n);
        return expected;
    }
};

// Random pushes; renders with and without underrun, some taking a rewound
// stretch whole, some a random share of it; and rewinds, some while an
// earlier one is still to be given again, some reaching past the window.
// Every render is checked frame by frame against the model, silence
// included, and what is ready against the model at every step.
TEST(Playout, EverySampleIsHeardOnceInOrderAndEveryRewindGivesBackWhatWasOutput) {
    std::minstd_rand random(5);
    Playout playout(200, kWindow);
    Device device;
    Model model(device);
    std::size_t rewinds_while_pending = 0, split_replays = 0, past_the_window = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::size_t pending = model.newest - device.written;
        switch (random() % 8) {
            case 0:
            case 1: {
                const std::size_t frames = random() % 40;
                const std::vector<float> stereo = numbered_frames(model.pushed_end, frames);
                model.pushed_end += static_cast<float>(playout.push(stereo) / 2);
                break;
            }
            case 2:
            case 3:
            case 4:
            case 5: {
                // While something is to be given again, often a share of it.
                const std::size_t frames =
                    pending > 1 && random() % 2 ? 1 + random() % (pending - 1) : 1 + random() % 60;
                split_replays += frames < pending;
                const std::vector<float> expected = model.render(device, frames);
                ASSERT_EQ(device.render(playout, frames, random() % 2 ? 1.0f : 0.5f), expected) << "step " << step;
                break;
            }
            case 6:
            case 7: {
                // Mostly within the window, now and then past it.
                const std::size_t reach = random() % 4 == 0 ? 2 * kWindow : kWindow;
                const std::size_t frames = random() % (std::min(device.written, reach) + 1);
                rewinds_while_pending += pending > 0 && frames > 0;
                past_the_window += device.written - frames + kWindow < model.newest;
                const std::vector<float> output = device.last(frames);
                device.rewind(playout, frames);
                if (random() % 3 == 0 && pending == 0 && frames <= kWindow) {
                    // Given again whole: exactly what was output.
                    model.render(device, frames);
                    ASSERT_EQ(device.render(playout, frames, 0.5f), output) << "step " << step;
                }
                break;
            }
        }
        ASSERT_EQ(playout.ready_frames(), model.ready(device)) << "step " << step;
    }
    // Heard once, in order: each sample given for the first time appears
    // once on the device unless it was lost past the window, and the
    // device's silence is exactly the model's (checked render by render).
    std::vector<float> heard;
    std::size_t silent = 0;
    for (std::size_t f = 0; f < device.written; ++f) {
        if (device.frames[f] == 0) {
            ++silent;
            continue;
        }
        ASSERT_TRUE(heard.empty() || device.frames[f] > heard.back()) << "frame " << f << ": a sample twice, or out of order";
        heard.push_back(device.frames[f]);
    }
    const auto still_to_give = static_cast<std::size_t>(
        std::count_if(model.given.begin() + static_cast<std::ptrdiff_t>(device.written),
                      model.given.begin() + static_cast<std::ptrdiff_t>(model.newest), [](float f) { return f != 0; }));
    EXPECT_EQ(heard.size() + model.lost + still_to_give, static_cast<std::size_t>(model.next_new - 1));
    EXPECT_GT(heard.size(), 10000u) << "the run heard a good part of what was pushed";
    EXPECT_GT(silent, 1000u) << "the run had underruns";
    EXPECT_GT(rewinds_while_pending, 1000u);
    EXPECT_GT(split_replays, 1000u);
    EXPECT_GT(past_the_window, 1000u);
}

}  // namespace
}  // namespace kmr::audio
