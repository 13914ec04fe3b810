// buffered_source.cpp: read and seek rules of the buffered stream source.
#include "net/buffered_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kmr::audio {

// Small reads are served from one buffered block, and the reader is asked again only once that
// block is used up, so a call may return fewer bytes than requested.
BufferedSource::BufferedSource(HttpStreamReader source_reader)
    : buffer_(std::make_unique<std::array<std::byte, kCapacity>>()),
      reader_(std::move(source_reader)) {}

IoResult<std::size_t> BufferedSource::read(std::span<std::byte> dest) {
    // Bypasses the buffer only when nothing is unread, since buffered bytes come earlier in the
    // stream.
    if (unread() == 0 && dest.size() >= kCapacity) return reader_.read(dest);
    if (unread() == 0) {
        // Emptied first, so a failed refill leaves nothing unread and the next call asks the
        // reader again.
        index_ = filled_ = 0;
        IoResult<std::size_t> got = reader_.read(*buffer_);
        if (!got.has_value()) return got;
        filled_ = got.value();
    }
    const std::size_t n = std::min(dest.size(), unread());
    std::memcpy(dest.data(), buffer_->data() + index_, n);
    index_ += n;
    return n;
}

IoResult<std::uint64_t> BufferedSource::seek(SeekTarget target) {
    if (const auto* relative = std::get_if<SeekRelative>(&target)) {
        // The reader's position is ahead of ours by the unread bytes.
        const auto remaining = static_cast<std::int64_t>(unread());
        constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
        // With 600 bytes unread, offset 600 becomes 0 and offset 0 becomes -600; clamping avoids
        // signed overflow.
        const std::int64_t delta =
            relative->offset < kLowest + remaining ? kLowest : relative->offset - remaining;
        IoResult<std::uint64_t> moved = reader_.seek(SeekRelative{delta});
        // A failed seek keeps the unread bytes, so reading continues where it was.
        if (moved.has_value()) index_ = filled_ = 0;
        return moved;
    }
    return reader_.seek(target);
}

}  // namespace kmr::audio
