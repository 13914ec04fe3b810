// alsa_output.cpp: the audio output straight on an ALSA device, for a
// machine with no sound server. Its render thread runs the mixer and writes
// to the device, which paces it; the audio thread opens the device, and
// wakes and stops the render thread. Writes never block: the render thread
// waits on the device a slice at a time, so that it can be put to sleep or
// closed, and gives a device that takes nothing for kWedged up as lost.
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/audio_output.h"
#include "output/thread_priority.h"

namespace kmr::audio {

namespace {

constexpr unsigned kRate = 48000;
// Short enough that a stop or a volume change is heard at once without
// rewriting what the device holds, long enough that a loaded machine
// rarely starves it.
constexpr unsigned kLatencyMicros = 40000;
constexpr snd_pcm_uframes_t kBlockFrames = kRate / 100;
// The longest the render thread waits on the device before it looks again
// whether it is to sleep or close.
constexpr int kWaitSliceMillis = 50;
// A device that takes no frame for this long (its clock stopped, its driver
// wedged) is lost: the next Play opens the output anew.
constexpr auto kWedged = std::chrono::milliseconds(2000);
// How long the audio thread waits for the render thread when the output is
// released; a render thread held up in the device's driver past it is left
// to end on its own, keeping what it uses alive.
constexpr auto kCloseBound = std::chrono::milliseconds(1000);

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
// at once as busy instead of waiting for it; written without blocking too
// (see write_block).
Expected<Pcm> open_device(const char* name) {
    snd_pcm_t* handle = nullptr;
    if (int rc = snd_pcm_open(&handle, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); rc < 0) {
        return Error{describe(rc)};
    }
    Pcm pcm(handle);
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

    // Waits for the render thread at most kCloseBound: one held up in the
    // device's driver ends on its own later, with the state it shares.
    ~AlsaOutput() override {
        std::unique_lock lock(shared_->mutex);
        shared_->state.store(State::Closing);
        shared_->changed.notify_all();
        const bool ended = shared_->changed.wait_for(lock, kCloseBound, [this] { return shared_->ended; });
        lock.unlock();
        if (ended) {
            render_thread_.join();
        } else {
            render_thread_.detach();
        }
    }

    Expected<std::unique_ptr<Sink>> attach_sink() override {
        if (device_lost()) return Error{"the output stream has stopped after a device error"};
        return Sink::attach_to(shared_->mixer, kRate);
    }

    // The device's queue is short: the sink starts at the next block.
    void wake() override {
        shared_->placing.store(true);
        set_state(State::Playing);
    }

    // The render thread drops what the device holds and waits.
    void sleep() override { set_state(State::Asleep); }

    // What the device holds is short: it plays out.
    void remix_queued() override {}

    bool device_lost() const override { return shared_->mixer.device_lost() != nullptr; }

private:
    enum class State { Asleep, Playing, Closing };

    // What the render thread uses: it lives as long as the output, or as
    // the render thread if that outlives it.
    struct Shared {
        explicit Shared(Pcm device) : pcm(std::move(device)), block(kBlockFrames * 2) {}

        // Declared first so that it outlives the device it renders to.
        Mixer mixer;
        Pcm pcm;                  // render thread only, once it has started
        std::vector<float> block;  // render thread only

        // Changed by the audio thread under mutex, so that the render thread
        // can wait for a change while asleep; read by it without the lock
        // while it plays.
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<State> state{State::Asleep};
        std::atomic<bool> placing{false};  // audio thread -> render thread: place at the next block
        bool ended = false;                // guarded by mutex: the render thread has finished
    };

    explicit AlsaOutput(Pcm pcm)
        : shared_(std::make_shared<Shared>(std::move(pcm))),
          render_thread_([shared = shared_] { render_loop(*shared); }) {}

    void set_state(State state) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->state.load() == State::Closing) return;
            shared_->state.store(state);
        }
        shared_->changed.notify_all();
    }

    // Render thread: waits while asleep, plays while awake. While playing it
    // never locks: the device's own pace is its only wait.
    static void render_loop(Shared& shared) {
        make_this_thread_realtime();  // where the desktop allows it
        for (;;) {
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock, [&] { return shared.state.load() != State::Asleep; });
                if (shared.state.load() == State::Closing) break;
            }
            if (!play_while_awake(shared)) {
                report_device_lost(shared.mixer);
                break;
            }
            snd_pcm_drop(shared.pcm.get());
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.ended = true;
        }
        shared.changed.notify_all();
    }

    // Writes block after block until told to sleep or close; false once
    // the device has failed for good.
    static bool play_while_awake(Shared& shared) {
        if (snd_pcm_prepare(shared.pcm.get()) < 0) return false;
        while (shared.state.load(std::memory_order_relaxed) == State::Playing) {
            if (shared.placing.exchange(false)) shared.mixer.place();
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(shared.pcm.get(), &delay) < 0 || delay < 0) delay = 0;
            const auto ahead = static_cast<std::size_t>(delay) + kBlockFrames;
            shared.mixer.set_heard_by(Mixer::Clock::now() + Mixer::play_time(ahead, kRate));
            shared.mixer.render(shared.block.data(), kBlockFrames);
            if (!write_block(shared)) return false;
        }
        return true;
    }

    // False when the device failed, or took nothing for kWedged. Returns
    // early, true, once the output is to sleep or close.
    static bool write_block(Shared& shared) {
        snd_pcm_t* pcm = shared.pcm.get();
        const float* data = shared.block.data();
        snd_pcm_uframes_t left = kBlockFrames;
        auto last_taken = std::chrono::steady_clock::now();
        while (left > 0) {
            if (shared.state.load(std::memory_order_relaxed) != State::Playing) return true;
            snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, left);
            if (written == -EAGAIN) {
                if (std::chrono::steady_clock::now() - last_taken >= kWedged) return false;
                const int waited = snd_pcm_wait(pcm, kWaitSliceMillis);
                // An underrun or a suspend shows in the wait too; the next
                // write recovers from it.
                if (waited < 0 && snd_pcm_recover(pcm, waited, 1) < 0) return false;
                continue;
            }
            if (written < 0) {
                // An underrun or a suspend is recovered from; anything else
                // (the device unplugged) is not.
                if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) return false;
                continue;
            }
            data += written * 2;
            left -= static_cast<snd_pcm_uframes_t>(written);
            last_taken = std::chrono::steady_clock::now();
        }
        return true;
    }

    const std::shared_ptr<Shared> shared_;
    std::thread render_thread_;  // last: starts once everything else is built
};

}  // namespace

Expected<std::unique_ptr<AudioOutput>> open_alsa_output() { return AlsaOutput::open(); }

}  // namespace kmr::audio
