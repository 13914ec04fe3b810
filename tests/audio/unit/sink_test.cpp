// sink_test.cpp: a sink on a mixer that the test renders by hand: sound
// starts from the decode thread's ring, volume and stop act at the next
// render, the end is reported after the last samples, and a stop abandons
// a stalled connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "net/http_client.h"
#include "render/sink.h"
#include "test_support.h"

namespace kmr::audio {
namespace {

using namespace std::chrono_literals;
using test::MemoryBody;

constexpr std::size_t kBlock = 441;  // 10 ms at 44.1 kHz

std::unique_ptr<Mp3Decoder> tone_decoder() {
    auto source = std::make_unique<BufferedSource>(
        HttpStreamReader(std::make_unique<MemoryBody>(test::read_fixture("tone-440hz-44100-mono.mp3"), 4096)));
    return Mp3Decoder::open(std::move(source)).value();
}

// A body over fixed bytes that gives only as far as the test has opened
// it, and waits there, as a network that delivers just in time.
class GatedBody : public ByteStream {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        std::size_t open_to = 0;  // guarded by mutex
    };

    GatedBody(std::vector<std::byte> bytes, std::shared_ptr<State> state)
        : bytes_(std::move(bytes)), state_(std::move(state)) {}

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        std::unique_lock lock(state_->mutex);
        state_->opened.wait(lock, [&] { return offset_ < state_->open_to || offset_ == bytes_.size(); });
        const std::size_t n = std::min({dest.size(), state_->open_to - offset_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, dest.begin());
        offset_ += n;
        return n;
    }

private:
    std::vector<std::byte> bytes_;
    std::shared_ptr<State> state_;
    std::size_t offset_ = 0;
};

struct Rendered {
    float peak = 0;
    std::size_t sounding_frames = 0;
};

Rendered render(Mixer& mixer, std::size_t blocks = 1) {
    Rendered rendered;
    std::vector<float> out(kBlock * 2);
    for (std::size_t b = 0; b < blocks; ++b) {
        mixer.render(out.data(), kBlock);
        for (std::size_t f = 0; f < kBlock; ++f) {
            const float level = std::max(std::fabs(out[2 * f]), std::fabs(out[2 * f + 1]));
            rendered.peak = std::max(rendered.peak, level);
            if (level > 0) ++rendered.sounding_frames;
        }
    }
    return rendered;
}

class SinkTest : public testing::Test {
protected:
    // Attached and placed, as an output does once the first samples are in.
    std::unique_ptr<Sink> attached_sink() {
        std::unique_ptr<Sink> sink = Sink::attach_to(mixer, 44100).value();
        sink->place();
        return sink;
    }

    // Renders until the sink sounds; false if it never does.
    bool render_until_sounding() {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (render(mixer).peak > 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    Mixer mixer;
    std::shared_ptr<PlayTrack> track = std::make_shared<PlayTrack>();
    std::promise<void> ended;
};

TEST_F(SinkTest, VolumeAndStopAreHeardAtTheNextRender) {
    auto sink = attached_sink();
    sink->append(tone_decoder(), {}, track, [this](const std::string&) { ended.set_value(); });
    ASSERT_TRUE(render_until_sounding());
    EXPECT_TRUE(track->sounded.load()) << "the first samples reaching the device mark the track";

    EXPECT_NEAR(render(mixer).peak, 0.125f, 0.02f) << "full volume";
    sink->set_volume(0.5f);
    EXPECT_NEAR(render(mixer).peak, 0.0625f, 0.01f) << "half volume, with samples still buffered";
    sink->stop();
    EXPECT_EQ(render(mixer, 3).peak, 0.0f) << "silent at once";
    EXPECT_EQ(ended.get_future().wait_for(0s), std::future_status::timeout) << "a stopped sink reports no end";
}

TEST_F(SinkTest, ARewoundBlockIsMixedAgainFromTheSameSamplesAtTheNewVolume) {
    auto sink = attached_sink();
    sink->append(tone_decoder(), {}, track, {});
    ASSERT_TRUE(render_until_sounding());
    std::vector<float> first(kBlock * 2);
    std::vector<float> again(kBlock * 2);
    mixer.render(first.data(), kBlock);
    sink->set_volume(0.5f);
    mixer.rewind(kBlock);
    mixer.render(again.data(), kBlock);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < first.size(); ++i) differing += again[i] != first[i] * 0.5f;
    EXPECT_EQ(differing, 0u) << "of " << first.size() << " samples";
    EXPECT_GT(*std::max_element(again.begin(), again.end()), 0.05f) << "the block is sound, not silence";
}

TEST_F(SinkTest, TheEndIsReportedOnceTheLastSamplesHavePlayed) {
    auto sink = attached_sink();
    std::atomic<std::size_t> rendered_at_end{0};
    std::atomic<std::size_t> rendered{0};
    sink->append(tone_decoder(), {}, track, [&](const std::string&) {
        rendered_at_end = rendered.load();
        ended.set_value();
    });
    auto end = ended.get_future();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         end.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline;) {
        rendered += render(mixer).sounding_frames;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(end.wait_for(0s), std::future_status::ready);
    EXPECT_NEAR(static_cast<double>(rendered_at_end.load()), 22050.0, 1152.0)
        << "the whole half second had played when the end was reported";
}

// Late samples that arrive while the device still plays are given at
// once; once the device has run dry, the sink waits for a tenth of a second
// of them, so that a trickle is heard as one gap rather than many.
TEST_F(SinkTest, AfterTheDeviceRanDryTheSinkHoldsBackUntilATenthOfASecondIsQueued) {
    const std::vector<std::byte> bytes = test::read_fixture("tone-440hz-44100-mono.mp3");  // half a second
    auto gate = std::make_shared<GatedBody::State>();
    const auto open_to = [&](double share) {
        {
            std::lock_guard lock(gate->mutex);
            gate->open_to = static_cast<std::size_t>(static_cast<double>(bytes.size()) * share);
        }
        gate->opened.notify_all();
    };
    open_to(0.4);
    auto decoder = Mp3Decoder::open(std::make_unique<BufferedSource>(
        HttpStreamReader(std::make_unique<GatedBody>(bytes, gate))));
    ASSERT_TRUE(decoder.has_value());
    auto sink = attached_sink();
    // Opened all the way before the sink goes, so that its decode thread,
    // waiting at the gate, can finish.
    struct OpenAtEnd {
        std::function<void()> open;
        ~OpenAtEnd() { open(); }
    } open_at_end{[&] { open_to(1.0); }};
    sink->append(std::move(decoder).value(), {}, track, {});
    ASSERT_TRUE(render_until_sounding());
    const auto drain = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             sink->ready_frames() > 0 && std::chrono::steady_clock::now() < deadline;) {
            render(mixer);
        }
        return sink->ready_frames() == 0;
    };
    const auto ready_within = [&](std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (sink->ready_frames() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return sink->ready_frames();
    };

    ASSERT_TRUE(drain());
    open_to(0.5);  // some 50 ms more, while the device still has what it was given
    const std::size_t in_time = ready_within(2s);
    EXPECT_GT(in_time, 0u) << "samples in time are given at once";
    EXPECT_LT(in_time, 4410u) << "the fixture's step is less than the refill";

    ASSERT_TRUE(drain());
    mixer.ran_dry();
    open_to(0.6);
    EXPECT_EQ(ready_within(300ms), 0u) << "less than a tenth of a second after running dry is held back";
    open_to(0.9);
    EXPECT_GE(ready_within(2s), 4410u) << "a tenth of a second queued plays on";
    EXPECT_GT(render(mixer).peak, 0.0f);
}

TEST_F(SinkTest, StoppingAbandonsAStalledConnectionPromptly) {
    // Headers and the first frames, then the server goes quiet for good.
    std::vector<std::byte> start = test::read_fixture("tone-440hz-44100-mono.mp3");
    start.resize(2000);
    test::LoopbackServer server(test::http_response("HTTP/1.0 200 OK", "audio/mpeg", start), true);
    std::stop_source transfer;
    auto got = http_get(server.url(), {transfer.get_token(), {}});
    ASSERT_TRUE(got.has_value());
    auto source = std::make_unique<BufferedSource>(HttpStreamReader(std::move(got->body)));
    auto opened = Mp3Decoder::open(std::move(source));
    ASSERT_TRUE(opened.has_value());

    auto sink = attached_sink();
    sink->append(std::move(opened).value(), transfer, track, [this](const std::string&) {
        ended.set_value();
    });
    ASSERT_TRUE(render_until_sounding());
    render(mixer, 20);  // use up what arrived; the decode thread now waits on the network

    auto stopped = std::async(std::launch::async, [&sink] { sink->stop(); });
    // A stop wakes the waiting transfer at once; a second is that and a
    // margin for a loaded machine (or a sanitizer build).
    EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready) << "stop waits on the stalled connection";
    stopped.wait();
    EXPECT_EQ(ended.get_future().wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace kmr::audio
