// overlap_search.h: where a stream requested again goes on from what was
// already received: the last bytes received before a break (the signature),
// found in the first part of the new response. Plain functions, any thread.
#pragma once

#include <cstddef>
#include <span>

namespace kmr::audio {

// The signature's length: 4 KiB of MP3 data (a quarter of a second at
// 128 kbps) never matches by chance; a programme that repeats itself exactly
// (digital silence) is caught because the signature then occurs twice.
inline constexpr std::size_t kSignatureBytes = 4096;
// How much of the new response may come before the signature's end: a
// station's burst to a new listener is sent within it.
inline constexpr std::size_t kSearchBytes = 128 * 1024;

struct ResumePoint {
    enum class Kind {
        Found,      // the new response goes on at `next`
        NeedMore,   // not decided yet: wait for more of the new response
        Absent,     // the new response does not hold the last bytes received
        Ambiguous,  // the signature occurs more than once
    };
    Kind kind;
    std::size_t next = 0;  // Found: index in `fresh` of the first byte not received before
};

// `received`: the last bytes received before the break, at least
// kSignatureBytes (more are compared too where the new response holds
// them); `fresh`: the new response's body so far. A match is Found only
// once kSignatureBytes more have arrived after it (or kSearchBytes in all),
// so that a second occurrence close behind it is seen; whatever `fresh`
// holds before the match must equal the bytes received before the
// signature.
ResumePoint find_resume_point(std::span<const std::byte> received, std::span<const std::byte> fresh);

}  // namespace kmr::audio
