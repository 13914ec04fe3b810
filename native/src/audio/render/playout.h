// playout.h: a sink's samples on their way to the device: the ring its
// decode thread fills, and the log of what each frame the render side gave
// came from, so that a rewind gives back exactly what was output.
//
// Threads: push() on the producer (decode) thread; everything else on the
// render side (see MixInput), where it never blocks, locks or allocates.
//
// Any sequence of push, mix_into and rewind holds: a rewind may reach past
// the window (the frames beyond it come again as silence), may come while
// an earlier rewind is still being given again, and what is given again may
// be taken in calls of any size. Preconditions: one producer and one render
// side at a time; fewer than 2^62 frames rewound over the playout's life.
#pragma once

#include <cstddef>
#include <span>

#include "render/pcm_ring.h"
#include "render/render_log.h"

namespace kmr::audio {

class Playout {
public:
    // Queues up to `capacity` samples and can rewind up to `window` frames.
    Playout(std::size_t capacity, std::size_t window) : ring_(capacity, window * 2), log_(window) {}

    // Producer: queues as many of `samples` as fit; returns how many.
    std::size_t push(std::span<const float> samples) { return ring_.push(samples); }
    // Any thread: samples queued and not yet given (a snapshot), counting
    // those rewound.
    std::size_t queued() const { return ring_.size(); }

    // Render side: how many frames mix_into can give before it runs short.
    std::size_t ready_frames() const noexcept {
        return log_.replay_frames() + ring_.size() / 2 - log_.replay_ring_frames();
    }

    // Render side: frames rewound and not yet given again.
    std::size_t replay_frames() const noexcept { return log_.replay_frames(); }

    // Render side: adds `frames` stereo frames at `gain` to `stereo_out`:
    // first what was rewound, each frame from where it came before, then
    // new samples, and silence for what the ring runs short of. Returns how
    // many new frames it took from the ring.
    std::size_t mix_into(float* stereo_out, std::size_t frames, float gain) noexcept;

    // Render side: the last `frames` given (counted back from the next to
    // give) are to be given again, silence where there was silence and
    // beyond the window.
    void rewind(std::size_t frames) noexcept { ring_.rewind(log_.rewind(frames) * 2); }

private:
    PcmRing ring_;
    RenderLog log_;  // render side only
};

}  // namespace kmr::audio
