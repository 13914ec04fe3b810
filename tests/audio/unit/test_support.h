// test_support.h: fakes shared by the engine's unit tests: a scripted
// response body, fixture loading, a loopback HTTP server and an output whose
// render thread is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "output/audio_output.h"
#include "net/byte_stream.h"

namespace kmr::audio::test {

// A response body that plays back a script: each step delivers up to so
// many bytes, fails, or ends the stream. Records the size of every request.
class ScriptedBody : public ByteStream {
public:
    struct Bytes {
        std::size_t count;
    };
    struct Fail {
        IoError error;
    };
    struct End {};
    using Step = std::variant<Bytes, Fail, End>;

    explicit ScriptedBody(std::deque<Step> script, std::vector<std::size_t>* requests = nullptr)
        : script_(std::move(script)), requests_(requests) {}

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        if (requests_ != nullptr) requests_->push_back(dest.size());
        if (script_.empty()) return std::size_t{0};
        Step step = script_.front();
        script_.pop_front();
        if (auto* fail = std::get_if<Fail>(&step)) return fail->error;
        if (std::holds_alternative<End>(step)) return std::size_t{0};
        const std::size_t n = std::min(std::get<Bytes>(step).count, dest.size());
        for (std::size_t i = 0; i < n; ++i) dest[i] = static_cast<std::byte>(next_byte_++);
        return n;
    }

private:
    std::deque<Step> script_;
    std::vector<std::size_t>* requests_;
    unsigned char next_byte_ = 0;
};

// A body over fixed bytes, delivered in chunks of at most `chunk`; after the
// bytes it ends, or fails if fail_at_end() was called.
class MemoryBody : public ByteStream {
public:
    MemoryBody(std::vector<std::byte> bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

    void fail_at_end(IoError error) { failure_ = std::move(error); }

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        if (offset_ == bytes_.size()) {
            if (failure_) return *failure_;
            return std::size_t{0};
        }
        const std::size_t n = std::min({dest.size(), chunk_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, dest.begin());
        offset_ += n;
        return n;
    }

private:
    std::vector<std::byte> bytes_;
    std::size_t chunk_;
    std::optional<IoError> failure_;
    std::size_t offset_ = 0;
};

std::vector<std::byte> read_fixture(const std::string& name);

// Answers every connection on a loopback port with one fixed response, then
// closes it, or with `hold_open` keeps it open and silent until destroyed.
// Runs its own accept thread until destroyed.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string response, bool hold_open = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path = "/stream") const;

private:
    void serve();
    int listener_ = -1;
    int port_ = 0;
    std::string response_;
    bool hold_open_;
    std::vector<int> held_;  // server thread only
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

std::string http_response(const std::string& status_line, const std::string& content_type,
                          const std::vector<std::byte>& body);

// What a FakeOutput was asked to do, shared with the test.
struct OutputProbe {
    std::atomic<bool> refuse_sinks{false};  // attach_sink fails
    std::atomic<bool> throw_on_attach{false};
    std::atomic<bool> unplug{false};  // the device stops for good
    std::atomic<int> sleeps{0};

    std::atomic<Sink*> last_sink{nullptr};
    // Written by the fake's render thread: the peak of its latest render,
    // then the count of renders done.
    std::atomic<float> last_peak{0.0f};
    std::atomic<std::uint64_t> renders{0};

    // The peak of a render begun after this call, once one has finished
    // (nullopt if none does within five seconds).
    std::optional<float> peak_of_next_render() const;
};

// An output at 44.1 kHz whose "device" is a thread of the fake's own that
// renders every few milliseconds.
class FakeOutput : public AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<OutputProbe> probe);
    ~FakeOutput() override;
    Expected<std::unique_ptr<Sink>> attach_sink() override;
    bool device_lost() const override { return mixer_.device_lost() != nullptr; }
    void wake() override { placing_ = true; }  // the fake device renders all the time
    void sleep() override { ++probe_->sleeps; }
    void remix_queued() override {}  // the fake device queues nothing

    static constexpr const char* kUnplugged = "the fake device was unplugged";

private:
    std::shared_ptr<OutputProbe> probe_;
    Mixer mixer_;
    std::atomic<bool> running_{true};
    std::atomic<bool> placing_{false};  // the sink is placed at the next render
    std::thread render_thread_;
};

}  // namespace kmr::audio::test
