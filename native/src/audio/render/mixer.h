// mixer.h: the mixing point of the output stream. The output's render side
// calls render() and rewind(); sinks are attached and detached by the audio
// thread. No lock: inputs sit in atomic slots, and detach waits out a render
// in progress.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kmr::audio {

// Something the output can mix. Its methods run on the render side (the
// output's render thread, or another thread while the output holds that one
// off, never two at once) and must never block, lock, allocate or call back
// into the engine.
class MixInput {
public:
    virtual void mix_into(float* stereo_out, std::size_t frames) noexcept = 0;
    // How many frames mix_into can give now before it runs short: an input
    // that is silent for good can give any number.
    virtual std::size_t ready_frames() const noexcept = 0;
    // The last `frames` frames mixed are to be mixed again (the output
    // overwrites what its device has queued but not yet played).
    virtual void rewind(std::size_t frames) noexcept = 0;
    // The input's first samples are to be the next rendered: until this,
    // it takes no part in what is rendered.
    virtual void place() noexcept = 0;
    // The device ran out of what was given to it: an input still waiting
    // for its source may hold back until it has enough to play on.
    virtual void ran_dry() noexcept = 0;

protected:
    ~MixInput() = default;
};

// How an output's render side is woken when an input that ran short has
// samples again. Called on a producer thread: it must not block or call
// into the mixer.
class RenderWaker {
public:
    virtual void wake_render() noexcept = 0;

protected:
    ~RenderWaker() = default;
};

class Mixer {
public:
    using Clock = std::chrono::steady_clock;

    // `waker` (may be null: an output that its device paces needs none)
    // must outlive the mixer.
    explicit Mixer(RenderWaker* waker = nullptr) : waker_(waker) {}

    static constexpr std::size_t kSlots = 4;
    // The most an output may rewind: inputs keep this much of what they
    // mixed.
    // It covers the sound server's queue and its device's buffer (see
    // pulse_output.cpp).
    static constexpr double kRewindSeconds = 0.7;
    static constexpr std::size_t rewind_frames(long rate) {
        return static_cast<std::size_t>(static_cast<double>(rate) * kRewindSeconds);
    }
    // How long `frames` take to play at `rate`.
    static constexpr std::chrono::microseconds play_time(std::size_t frames, long rate) {
        return std::chrono::microseconds(frames * 1'000'000 / static_cast<std::size_t>(rate));
    }

    // Audio thread. False when every slot is taken.
    bool attach(MixInput* input);
    // Audio thread. Returns once the render thread can no longer reach
    // `input`.
    void detach(MixInput* input);

    // Render side: writes `frames` stereo frames, silence plus each input.
    void render(float* stereo_out, std::size_t frames) noexcept;
    // Render side: how many frames every input can give now.
    std::size_t ready_frames() noexcept;
    // Render side: at most rewind_frames(rate) frames, to be rendered again.
    void rewind(std::size_t frames) noexcept;
    // Render side: every input attached now is placed (see MixInput).
    void place() noexcept;
    // Render side: true when no input is attached, so that all it renders
    // is silence.
    bool has_no_input() const noexcept {
        for (const auto& slot : slots_) {
            if (slot.load() != nullptr) return false;
        }
        return true;
    }
    // Render side: the device ran dry (see MixInput).
    void ran_dry() noexcept;

    // Render side: it gave the device less than it asked for and wants to
    // be woken once an input has more.
    // (Read-modify-writes on both sides, so that the flag and the inputs'
    // queues are not seen out of order.)
    void want_samples() noexcept { hungry_.exchange(true); }
    // Render side: it gave the device all it asked for.
    void sated() noexcept { hungry_.store(false, std::memory_order_relaxed); }
    // Producer side, after an input queued new samples: wakes the render
    // side if it wants them.
    void samples_arrived() noexcept {
        if (waker_ != nullptr && hungry_.exchange(false)) waker_->wake_render();
    }

    // Render side, after each write: when the newest frame written will
    // have been heard, by the output's estimate.
    void set_heard_by(Clock::time_point when) noexcept { heard_by_.store(when.time_since_epoch().count()); }
    // Any thread: the last such estimate (the clock's epoch before any).
    Clock::time_point heard_by() const noexcept { return Clock::time_point(Clock::duration(heard_by_.load())); }

    // The output's own thread, once its device has stopped for good and no
    // render will come again. `description` must live as long as the mixer.
    void mark_device_lost(const char* description) noexcept { device_lost_.store(description); }
    // Any thread: the lost device's description, or nullptr while it runs.
    const char* device_lost() const noexcept { return device_lost_.load(); }

private:
    // Render side: `visit` on each input, counted as one render so that a
    // detach waits it out.
    template <typename Visit>
    void for_each_input(Visit&& visit) noexcept {
        renders_.fetch_add(1);
        for (auto& slot : slots_) {
            if (MixInput* input = slot.load()) visit(*input);
        }
        renders_.fetch_add(1);
    }

    RenderWaker* const waker_;                             // immutable
    std::array<std::atomic<MixInput*>, kSlots> slots_{};  // set by the audio thread, read by render
    std::atomic<std::uint64_t> renders_{0};  // counted by render: odd while a render runs
    std::atomic<const char*> device_lost_{nullptr};  // output's thread -> audio and decode threads
    std::atomic<bool> hungry_{false};                 // render side <-> producers
    std::atomic<Clock::rep> heard_by_{0};             // render side -> decode threads
};

}  // namespace kmr::audio
