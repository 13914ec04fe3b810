// http_stream_reader.cpp: read and seek rules of the stream reader.
#include "net/http_stream_reader.h"

namespace kmr::audio {

namespace {

IoError not_seekable() { return {IoError::Kind::Unsupported, kNotSeekable}; }

}  // namespace

// A failed read leaves `position` as it was, and so does one that delivers 0 bytes.
IoResult<std::size_t> HttpStreamReader::read(std::span<std::byte> dest) {
    IoResult<std::size_t> got = body->read(dest);
    if (got.has_value()) position += got.value();
    return got;
}

IoResult<std::uint64_t> HttpStreamReader::seek(SeekTarget target) {
    const auto* relative = std::get_if<SeekRelative>(&target);
    // Answers from the counter without touching the body; a nonzero offset or another kind of
    // target is refused.
    if (relative != nullptr && relative->offset == 0) return position;
    return not_seekable();
}

}  // namespace kmr::audio
