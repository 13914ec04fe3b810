// byte_stream.h: the byte-source vocabulary shared by the HTTP body, the
// stream reader and the buffered source: an I/O error value and the result
// that carries it, seek targets, and the readable-stream interface.
// Plain values; no thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/result.h"

namespace kmr::audio {

// An I/O failure: a kind to branch on and a message to print.
struct IoError {
    enum class Kind {
        Unsupported,  // the operation is not supported by this source
        TimedOut,     // no data arrived for too long
        Interrupted,  // the transfer was abandoned on request
        Other,        // anything else (network, TLS, decoding of the body)
    };
    Kind kind;
    std::string message;
};

// Either a value or an IoError.
template <typename T>
using IoResult = Expected<T, IoError>;

// Where a seek goes.
struct SeekFromStart {
    std::uint64_t offset;
};
struct SeekFromEnd {
    std::int64_t offset;
};
struct SeekRelative {
    std::int64_t offset;
};
using SeekTarget = std::variant<SeekFromStart, SeekFromEnd, SeekRelative>;

// A readable byte stream. `read` fills up to dest.size() bytes and returns
// the count; 0 for a non-empty dest means the stream has ended. One caller at
// a time; the stream may be handed to another thread between calls.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual IoResult<std::size_t> read(std::span<std::byte> dest) = 0;
};

}  // namespace kmr::audio
