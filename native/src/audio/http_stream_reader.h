// http_stream_reader.h: HttpStreamReader, the forward-only reader over one
// HTTP response body that the MP3 decoder reads through, and
// BufferedSource, the fixed 65,536-byte buffer between them.
// Neither locks: one thread uses them at a time (the audio thread while the
// decoder is built, then the sink's decode thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_stream.h"

namespace kmr::audio {

inline constexpr const char* kNotSeekable = "HTTP streams are not seekable";

class HttpStreamReader {
public:
    explicit HttpStreamReader(std::unique_ptr<ByteStream> body_stream)
        : body(std::move(body_stream)) {}

    // Passes dest to the body unchanged; counts what it delivered.
    IoResult<std::size_t> read(std::span<std::byte> dest);
    // Only a relative seek by 0 succeeds: it reports `position`.
    IoResult<std::uint64_t> seek(SeekTarget target);

    std::unique_ptr<ByteStream> body;  // releasing it closes the connection
    std::uint64_t position = 0;        // bytes `body` has delivered so far
};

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
