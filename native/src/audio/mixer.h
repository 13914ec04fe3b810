// mixer.h: the mixing point of the output stream. The render thread calls
// render(); sinks are attached and detached by the audio thread. No lock:
// inputs sit in atomic slots, and detach waits out a render in progress.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kmr::audio {

// Something the render thread can mix. mix_into runs on the render thread
// and must never block, lock, allocate or call back into the engine.
class MixInput {
public:
    virtual void mix_into(float* stereo_out, std::size_t frames) noexcept = 0;

protected:
    ~MixInput() = default;
};

class Mixer {
public:
    static constexpr std::size_t kSlots = 4;

    // Audio thread. False when every slot is taken.
    bool attach(MixInput* input);
    // Audio thread. Returns once the render thread can no longer reach
    // `input`.
    void detach(MixInput* input);

    // Render thread: writes `frames` stereo frames, silence plus each input.
    void render(float* stereo_out, std::size_t frames) noexcept;

    // The output's own thread, once its device has stopped for good and no
    // render will come again. `description` must live as long as the mixer.
    void mark_device_lost(const char* description) noexcept { device_lost_.store(description); }
    // Any thread: the lost device's description, or nullptr while it runs.
    const char* device_lost() const noexcept { return device_lost_.load(); }

private:
    std::array<std::atomic<MixInput*>, kSlots> slots_{};  // set by the audio thread, read by render
    std::atomic<std::uint64_t> renders_{0};  // counted by render: odd while a render runs
    std::atomic<const char*> device_lost_{nullptr};  // output's thread -> audio and decode threads
};

}  // namespace kmr::audio
