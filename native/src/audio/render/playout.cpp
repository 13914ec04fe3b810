// playout.cpp: the render step of a sink's samples.
#include "render/playout.h"

namespace kmr::audio {

std::size_t Playout::mix_into(float* stereo_out, std::size_t frames, float gain) noexcept {
    const auto take = [&](std::size_t samples) {
        return ring_.consume(samples, [&](const float* from, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) stereo_out[i] += from[i] * gain;
            stereo_out += n;
        });
    };
    while (frames > 0) {
        const RenderLog::Stretch again = log_.replay(frames);
        if (again.frames == 0) break;
        // The ring holds every rewound sample, so nothing falls short.
        const std::size_t given = again.from_ring ? take(again.frames * 2) : 0;
        stereo_out += again.frames * 2 - given;
        frames -= again.frames;
    }
    if (frames == 0) return 0;  // the replay goes on at the next call
    const std::size_t taken = take(frames * 2) / 2;
    log_.record(taken, frames - taken);
    return taken;
}

}  // namespace kmr::audio
