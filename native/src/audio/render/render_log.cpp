// render_log.cpp: the per-frame record of a sink's output and its replay.
#include "render/render_log.h"

#include <algorithm>
#include <bit>

namespace kmr::audio {

namespace {
// Positions start far above zero, so that rewinds reaching before the first
// render (as silence) never wrap.
constexpr std::uint64_t kOrigin = std::uint64_t{1} << 62;
}  // namespace

// A slot is written again only by a frame a whole storage length later, by
// when the frame it held is out of reach of any rewind.
RenderLog::RenderLog(std::size_t window)
    : window_(window),
      mask_(std::bit_ceil(window + 1) - 1),
      from_ring_(std::make_unique<std::uint8_t[]>(mask_ + 1)),
      next_(kOrigin),  // positions before the first render read as silence
      newest_(kOrigin) {}

void RenderLog::mark(std::uint64_t from, std::size_t frames, std::uint8_t value) noexcept {
    if (frames > mask_ + 1) {  // only the newest storage length can be read
        from += frames - (mask_ + 1);
        frames = mask_ + 1;
    }
    const std::size_t start = from & mask_;
    const std::size_t first = std::min<std::size_t>(frames, mask_ + 1 - start);
    std::fill_n(from_ring_.get() + start, first, value);
    std::fill_n(from_ring_.get(), frames - first, value);
}

void RenderLog::record(std::size_t ring, std::size_t silence) noexcept {
    mark(next_, ring, 1);
    mark(next_ + ring, silence, 0);
    next_ += ring + silence;
    newest_ = next_;
}

std::size_t RenderLog::rewind(std::size_t frames) noexcept {
    const std::uint64_t target = next_ - frames;
    std::size_t ring = 0;
    for (std::uint64_t p = std::max(target, oldest()); p < next_; ++p) ring += at(p);
    next_ = target;
    replay_ring_ += ring;
    return ring;
}

RenderLog::Stretch RenderLog::replay(std::size_t max) noexcept {
    const auto left = static_cast<std::size_t>(newest_ - next_);
    if (left == 0 || max == 0) return {};
    const std::uint8_t kind = at(next_);
    std::size_t n = 1;
    const std::size_t limit = std::min(left, max);
    while (n < limit && at(next_ + n) == kind) ++n;
    next_ += n;
    if (kind != 0) replay_ring_ -= n;
    return {kind != 0, n};
}

}  // namespace kmr::audio
