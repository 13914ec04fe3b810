// http_stream_reader.h: HttpStreamReader, the forward-only reader over one
// HTTP response body that the MP3 decoder reads through (inside a
// BufferedSource). No lock: one thread uses it at a time (the audio thread
// while the decoder is built, then the sink's decode thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/byte_stream.h"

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

}  // namespace kmr::audio
