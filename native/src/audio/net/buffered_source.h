// buffered_source.h: BufferedSource, the fixed 65,536-byte buffer between
// the stream reader and the MP3 decoder. No lock: one thread uses it at a
// time (the audio thread while the decoder is built, then the sink's decode
// thread).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "net/http_stream_reader.h"

namespace kmr::audio {

// The buffered stream source around the reader: serves small reads out of
// one block read from the network.
class BufferedSource {
public:
    static constexpr std::size_t kCapacity = 65536;

    explicit BufferedSource(HttpStreamReader source_reader);

    IoResult<std::size_t> read(std::span<std::byte> dest);
    IoResult<std::uint64_t> seek(SeekTarget target);

    std::size_t unread() const { return filled_ - index_; }

private:
    std::unique_ptr<std::array<std::byte, kCapacity>> buffer_;  // allocated once
    std::size_t index_ = 0;
    std::size_t filled_ = 0;
    HttpStreamReader reader_;
};

}  // namespace kmr::audio
