// cubeb_output.cpp: the audio output on cubeb. Its data callback is the
// render thread: it only runs the mixer. The stream is opened, started,
// stopped and destroyed by the audio thread.
#include <cubeb/cubeb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "audio_output.h"
#include "diagnostics.h"
#include "product.h"

namespace kmr::audio {

namespace {

// Large enough that a loaded machine rarely starves the device (at 20 ms it
// did, audibly), and half the wake-ups of 20 ms; small enough that the first
// sound, a stop and a volume change still come at once to the ear.
constexpr std::uint32_t kLatencyMillis = 40;
constexpr std::uint32_t kFallbackRate = 48000;
constexpr const char* kDeviceFailure = "the audio device reported an error and stopped";

struct ContextDeleter {
    void operator()(cubeb* context) const { cubeb_destroy(context); }
};
struct StreamDeleter {
    void operator()(cubeb_stream* stream) const {
        cubeb_stream_stop(stream);  // must precede destroy; nothing to do if it fails
        cubeb_stream_destroy(stream);
    }
};
struct CollectionOwner {
    cubeb* context;
    cubeb_device_collection collection{nullptr, 0};
    ~CollectionOwner() {
        if (collection.device != nullptr) cubeb_device_collection_destroy(context, &collection);
    }
};

std::string describe(int rc) {
    switch (rc) {
        case CUBEB_ERROR_INVALID_FORMAT:
            return "unsupported stream format";
        case CUBEB_ERROR_INVALID_PARAMETER:
            return "invalid parameter";
        case CUBEB_ERROR_NOT_SUPPORTED:
            return "operation not supported";
        case CUBEB_ERROR_DEVICE_UNAVAILABLE:
            return "device not available";
        default:
            return "unclassified error";
    }
}

class CubebOutput final : public AudioOutput {
public:
    static Expected<std::unique_ptr<AudioOutput>> open() {
        std::unique_ptr<CubebOutput> output(new CubebOutput());
        if (Status started = output->start(); !started) return started.error();
        return std::unique_ptr<AudioOutput>(std::move(output));
    }

    Expected<std::unique_ptr<Sink>> attach_sink() override {
        if (device_lost()) return Error{"the output stream has stopped after a device error"};
        return Sink::attach_to(mixer_, rate_);
    }

    void wake() override {
        if (running_ || device_lost()) return;
        if (Status started = start_stream(); !started) {
            print_err(started.error().message);
            mixer_.mark_device_lost(kDeviceFailure);
            return;
        }
        running_ = true;
    }

    void sleep() override {
        if (!running_) return;
        // A stopped stream keeps what the server still holds and plays it on
        // the next start: let the last sound out first (only silence follows
        // a stopped sink), so that it is not heard at the next play.
        std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMillis));
        cubeb_stream_stop(stream_.get());  // a failure leaves it running, which only costs power
        running_ = false;
    }

    bool device_lost() const override { return mixer_.device_lost() != nullptr; }

private:
    CubebOutput() = default;

    Status start() {
        cubeb* context = nullptr;
        const int initialised = cubeb_init(&context, product_name, nullptr);
        if (initialised != CUBEB_OK) return Error{"no audio backend is available (" + describe(initialised) + ")"};
        context_.reset(context);

        std::uint32_t rate = 0;
        if (cubeb_get_preferred_sample_rate(context, &rate) != CUBEB_OK || rate == 0) rate = kFallbackRate;
        rate_ = rate;
        cubeb_stream_params params{CUBEB_SAMPLE_FLOAT32NE, rate, 2, CUBEB_LAYOUT_STEREO, CUBEB_STREAM_PREF_NONE};
        std::uint32_t latency = rate * kLatencyMillis / 1000;
        std::uint32_t minimum = 0;
        if (cubeb_get_min_latency(context, &params, &minimum) == CUBEB_OK) latency = std::max(latency, minimum);

        const int on_default = open_on(nullptr, params, latency);
        if (on_default != CUBEB_OK && !open_on_other_device(params, latency)) {
            return Error{"could not open the default output device (" + describe(on_default) + ")"};
        }
        if (Status started = start_stream(); !started) return started;
        running_ = cubeb_stream_stop(stream_.get()) != CUBEB_OK;  // nothing to play yet
        return ok();
    }

    Status start_stream() {
        const int started = cubeb_stream_start(stream_.get());
        if (started != CUBEB_OK) return Error{"could not start the output stream (" + describe(started) + ")"};
        return ok();
    }

    int open_on(cubeb_devid device, cubeb_stream_params params, std::uint32_t latency) {
        cubeb_stream* stream = nullptr;
        const int rc = cubeb_stream_init(context_.get(), &stream, product_name, nullptr, nullptr, device,
                                         &params, latency, &CubebOutput::on_data, &CubebOutput::on_state, this);
        if (rc == CUBEB_OK) {
            stream_.reset(stream);
            opened_ = stream;
        }
        return rc;
    }

    bool open_on_other_device(cubeb_stream_params params, std::uint32_t latency) {
        CollectionOwner devices{context_.get()};
        if (cubeb_enumerate_devices(context_.get(), CUBEB_DEVICE_TYPE_OUTPUT, &devices.collection) != CUBEB_OK) {
            return false;
        }
        for (std::size_t i = 0; i < devices.collection.count; ++i) {
            const cubeb_device_info& device = devices.collection.device[i];
            if (device.state != CUBEB_DEVICE_STATE_ENABLED) continue;
            if (open_on(device.devid, params, latency) == CUBEB_OK) return true;
        }
        return false;
    }

    static long on_data(cubeb_stream*, void* user, const void*, void* output, long frames) {
        auto& self = *static_cast<CubebOutput*>(user);
        self.mixer_.render(static_cast<float*>(output), static_cast<std::size_t>(frames));
        return frames;
    }

    // Also called, with an error, by an opening that fails: only the
    // stream that opened reports the device's errors.
    static void on_state(cubeb_stream* stream, void* user, cubeb_state state) {
        auto& self = *static_cast<CubebOutput*>(user);
        if (state != CUBEB_STATE_ERROR || stream != self.opened_.load()) return;
        self.mixer_.mark_device_lost(kDeviceFailure);
        print_err(std::string("an error occurred on output stream: ") + kDeviceFailure);
    }

    // Declared first so that it outlives the stream that renders through it.
    Mixer mixer_;
    long rate_ = kFallbackRate;  // immutable after start
    bool running_ = false;       // audio thread only: the stream is started
    // Set by the audio thread once a stream has opened; read by cubeb's
    // state callback on the backend's thread.
    std::atomic<cubeb_stream*> opened_{nullptr};
    std::unique_ptr<cubeb, ContextDeleter> context_;
    std::unique_ptr<cubeb_stream, StreamDeleter> stream_;  // last: goes first
};

}  // namespace

Expected<std::unique_ptr<AudioOutput>> open_default_output() { return CubebOutput::open(); }

}  // namespace kmr::audio

// Debian's cubeb is linked against JACK and sndio and, when PulseAudio cannot
// be reached, tries both before ALSA. A player should not: a JACK client can
// wait without end on a server's stale state, and sndio takes the raw device
// from under every other program. These definitions come before the
// libraries' own in symbol lookup, so both probes fail at once and cubeb goes
// on from PulseAudio straight to ALSA.
extern "C" {
[[gnu::visibility("default")]] void* jack_client_open(const char*, int, int* status, ...) {
    constexpr int kJackFailure = 0x01;
    constexpr int kJackServerFailed = 0x20;
    if (status != nullptr) *status = kJackFailure | kJackServerFailed;
    return nullptr;
}
[[gnu::visibility("default")]] void* sio_open(const char*, unsigned, int) { return nullptr; }
}
