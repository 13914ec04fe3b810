// render_log.h: what each of a sink's recently rendered frames came from,
// its ring or silence, so that a rewind gives back exactly what was output.
//
// Render side only (see MixInput): never blocks, locks or allocates after
// construction. The invariant: a rewind of N frames, then a render of N
// frames, gives the same frames in the same places, silence included; the
// ring is rewound by exactly the ring frames among them. A rewind may come
// while an earlier one is still being rendered again, and a render again may
// be split over any number of calls. Frames further back than the window
// from the newest rendered are given again as silence, as the ring no longer
// holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kmr::audio {

class RenderLog {
public:
    // Remembers at least the last `window` frames rendered; a rewind
    // reaches back at most that far.
    explicit RenderLog(std::size_t window);
    RenderLog(const RenderLog&) = delete;
    RenderLog& operator=(const RenderLog&) = delete;

    // Frames rewound and not yet rendered again.
    std::size_t replay_frames() const noexcept { return static_cast<std::size_t>(newest_ - next_); }
    // How many of those came from the ring.
    std::size_t replay_ring_frames() const noexcept { return replay_ring_; }

    // Rendered for the first time: `ring` frames from the ring, then
    // `silence` frames of silence. Precondition: replay_frames() == 0.
    void record(std::size_t ring, std::size_t silence) noexcept;

    // The last `frames` rendered (counted back from the next to render, so
    // that rewinds add up) are to be rendered again; returns how many of
    // them came from the ring. Frames from before the first render, or
    // beyond the window, are silence. Precondition: fewer than 2^62 frames
    // rewound over the log's life.
    std::size_t rewind(std::size_t frames) noexcept;

    // The next stretch to render again: at most `max` frames, all from the
    // ring or all silence. Empty once nothing is left to replay.
    struct Stretch {
        bool from_ring = false;
        std::size_t frames = 0;
    };
    Stretch replay(std::size_t max) noexcept;

private:
    // The oldest position the ring still holds.
    std::uint64_t oldest() const noexcept { return newest_ - window_; }
    std::uint8_t at(std::uint64_t position) const noexcept {
        return position < oldest() ? 0 : from_ring_[position & mask_];
    }
    void mark(std::uint64_t from, std::size_t frames, std::uint8_t value) noexcept;

    const std::size_t window_;
    const std::uint64_t mask_;
    // 1 where the frame at that position came from the ring; positions
    // count every frame rendered, less those rewound.
    std::unique_ptr<std::uint8_t[]> from_ring_;
    std::uint64_t next_;    // position of the next frame to render
    std::uint64_t newest_;  // one past the newest frame rendered
    std::size_t replay_ring_ = 0;
};

}  // namespace kmr::audio
