// alsa_output.cpp: the audio output straight on an ALSA device, for a
// machine with no sound server. Its render thread runs the mixer and writes
// to the device, which paces it; the audio thread opens the device, and
// wakes and stops the render thread.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_output.h"
#include "thread_priority.h"

namespace kmr::audio {

namespace {

constexpr unsigned kRate = 48000;
// Short enough that a stop or a volume change is heard at once without
// rewriting what the device holds, long enough that a loaded machine
// rarely starves it.
constexpr unsigned kLatencyMicros = 40000;
constexpr snd_pcm_uframes_t kBlockFrames = kRate / 100;

struct PcmDeleter {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmDeleter>;

struct HintsDeleter {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};
using HintText = std::unique_ptr<char, FreeDeleter>;

std::string describe(int rc) { return snd_strerror(rc); }

// Opened without blocking, so that a device another program holds fails
// at once as busy instead of waiting for it; then made blocking, as the
// render thread is paced by its writes.
Expected<Pcm> open_device(const char* name) {
    snd_pcm_t* handle = nullptr;
    if (int rc = snd_pcm_open(&handle, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); rc < 0) {
        return Error{describe(rc)};
    }
    Pcm pcm(handle);
    if (int rc = snd_pcm_nonblock(pcm.get(), 0); rc < 0) return Error{describe(rc)};
    if (int rc = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_FLOAT, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 1,
                                    kLatencyMicros);
        rc < 0) {
        return Error{describe(rc)};
    }
    return pcm;
}

// The playback devices of the machine's sound cards that ALSA's
// configuration names. Only a card's own: the configuration also names
// plugins that hand the sound to another sound system (JACK, OSS, a sound
// server) or to nothing at all ("null"), and opening the JACK one starts a
// JACK client, which can wait without end on a server's stale state.
std::vector<std::string> other_devices() {
    std::vector<std::string> names;
    void** raw = nullptr;
    if (snd_device_name_hint(-1, "pcm", &raw) < 0) return names;
    std::unique_ptr<void*, HintsDeleter> hints(raw);
    for (void** hint = raw; *hint != nullptr; ++hint) {
        HintText name(snd_device_name_get_hint(*hint, "NAME"));
        HintText direction(snd_device_name_get_hint(*hint, "IOID"));
        if (!name || std::string_view(name.get()).find("CARD=") == std::string_view::npos) continue;
        if (direction && std::string_view(direction.get()) != "Output") continue;
        names.emplace_back(name.get());
    }
    return names;
}

// libasound writes its own lines to standard error when a device cannot be
// opened; the engine words the failure itself.
void ignore_library_errors(const char*, int, const char*, int, const char*, ...) {}

class AlsaOutput final : public AudioOutput {
public:
    static Expected<std::unique_ptr<AudioOutput>> open() {
        snd_lib_error_set_handler(&ignore_library_errors);
        Expected<Pcm> pcm = open_device("default");
        if (!pcm) {
            const std::string failure = pcm.error().message;
            for (const std::string& name : other_devices()) {
                if ((pcm = open_device(name.c_str()))) break;
            }
            if (!pcm) return Error{"could not open the default ALSA device (" + failure + ")"};
        }
        return std::unique_ptr<AudioOutput>(new AlsaOutput(std::move(pcm).value()));
    }

    ~AlsaOutput() override {
        {
            std::lock_guard lock(mutex_);
            state_.store(State::Closing);
        }
        changed_.notify_all();
        render_thread_.join();
    }

    Expected<std::unique_ptr<Sink>> attach_sink() override {
        if (device_lost()) return Error{"the output stream has stopped after a device error"};
        return Sink::attach_to(mixer_, kRate);
    }

    // The device's queue is short: the sink starts at the next block.
    void wake() override {
        placing_.store(true);
        set_state(State::Playing);
    }

    // The render thread drops what the device holds and waits.
    void sleep() override { set_state(State::Asleep); }

    // What the device holds is short: it plays out.
    void remix_queued() override {}

    bool device_lost() const override { return mixer_.device_lost() != nullptr; }

private:
    enum class State { Asleep, Playing, Closing };

    explicit AlsaOutput(Pcm pcm)
        : pcm_(std::move(pcm)), block_(kBlockFrames * 2), render_thread_([this] { render_loop(); }) {}

    void set_state(State state) {
        {
            std::lock_guard lock(mutex_);
            if (state_.load() == State::Closing) return;
            state_.store(state);
        }
        changed_.notify_all();
    }

    // Render thread: waits while asleep, plays while awake. While playing it
    // never locks: the device's own pace is its only wait.
    void render_loop() {
        make_this_thread_realtime();  // where the desktop allows it
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return state_.load() != State::Asleep; });
                if (state_.load() == State::Closing) return;
            }
            if (!play_while_awake()) break;
            snd_pcm_drop(pcm_.get());
        }
        report_device_lost(mixer_);
    }

    // Writes block after block until told to sleep or close; false once
    // the device has failed for good.
    bool play_while_awake() {
        if (snd_pcm_prepare(pcm_.get()) < 0) return false;
        while (state_.load(std::memory_order_relaxed) == State::Playing) {
            if (placing_.exchange(false)) mixer_.place();
            mixer_.render(block_.data(), kBlockFrames);
            if (!write_block()) return false;
        }
        return true;
    }

    bool write_block() {
        const float* data = block_.data();
        snd_pcm_uframes_t left = kBlockFrames;
        while (left > 0) {
            snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), data, left);
            if (written < 0) {
                // An underrun or a suspend is recovered from; anything else
                // (the device unplugged) is not.
                if (snd_pcm_recover(pcm_.get(), static_cast<int>(written), 1) < 0) return false;
                continue;
            }
            data += written * 2;
            left -= static_cast<snd_pcm_uframes_t>(written);
        }
        return true;
    }

    // Declared first so that it outlives the thread that renders through it.
    Mixer mixer_;
    Pcm pcm_;                    // render thread only, once it has started
    std::vector<float> block_;   // render thread only

    // Changed by the audio thread under mutex_, so that the render thread
    // can wait for a change while asleep; read by it without the lock while
    // it plays.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<State> state_{State::Asleep};
    std::atomic<bool> placing_{false};  // audio thread -> render thread: place at the next block

    std::thread render_thread_;  // last: starts once everything else is built
};

}  // namespace

Expected<std::unique_ptr<AudioOutput>> open_alsa_output() { return AlsaOutput::open(); }

}  // namespace kmr::audio
