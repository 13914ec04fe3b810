// mixer.cpp: slot handling and the render pass.
#include "render/mixer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kmr::audio {

bool Mixer::attach(MixInput* input) {
    for (auto& slot : slots_) {
        MixInput* empty = nullptr;
        if (slot.compare_exchange_strong(empty, input)) return true;
    }
    return false;
}

void Mixer::detach(MixInput* input) {
    for (auto& slot : slots_) {
        MixInput* expected = input;
        slot.compare_exchange_strong(expected, nullptr);
    }
    // A render that began before the slot was cleared may still hold the
    // input; every later one cannot see it.
    const std::uint64_t seen = renders_.load();
    if (seen % 2 == 0) return;
    while (renders_.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void Mixer::render(float* stereo_out, std::size_t frames) noexcept {
    std::fill_n(stereo_out, frames * 2, 0.0f);
    for_each_input([&](MixInput& input) { input.mix_into(stereo_out, frames); });
}

std::size_t Mixer::ready_frames() noexcept {
    std::size_t ready = SIZE_MAX;
    for_each_input([&](MixInput& input) { ready = std::min(ready, input.ready_frames()); });
    return ready;
}

void Mixer::place() noexcept {
    for_each_input([](MixInput& input) { input.place(); });
}

void Mixer::ran_dry() noexcept {
    for_each_input([](MixInput& input) { input.ran_dry(); });
}

void Mixer::rewind(std::size_t frames) noexcept {
    for_each_input([&](MixInput& input) { input.rewind(frames); });
}

}  // namespace kmr::audio
