// overlap_search.h: where a stream requested again goes on from what was
// already received: the last bytes received before a break (the signature),
// found in the first part of the new response; and the stream's pace, read
// from its frame headers, by which elapsed time becomes bytes. Plain
// functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace kmr::audio {

// The signature's length: 4 KiB of MP3 data (a quarter of a second at
// 128 kbps) never matches by chance in programme content. Content that
// repeats itself exactly does occur: an encoder writes digital silence as
// the same few frames over and over, so the signature can occur many times
// in a new response, a frame apart and in runs some 10 KB apart.
inline constexpr std::size_t kSignatureBytes = 4096;
// How much of the new response may come before the signature's end: a
// station's burst to a new listener is sent within it.
inline constexpr std::size_t kSearchBytes = 128 * 1024;

// The stream's byte rate and its longest frame, from the MPEG audio (Layer
// III) frame headers in `bytes`; nothing when fewer than a few frames in a
// row are found there.
struct StreamPace {
    double bytes_per_second = 0;
    std::size_t frame_bytes = 0;
};
std::optional<StreamPace> stream_pace(std::span<const std::byte> bytes);

// Where the time says the new response goes on: the index in `fresh` of the
// byte after the last one received, as the time since that byte arrived and
// the stream's byte rate place it; the stream's longest frame, and its rate.
struct ResumeEstimate {
    double next = 0;
    std::size_t frame_bytes = 0;
    double bytes_per_second = 0;
};
// How far from where the time says a lone occurrence may lie: further, and
// it is the same programme at another moment (a station restarted, content
// played again), not the stream where it broke.
inline constexpr double kLoneDoubtSeconds = 0.5;

struct ResumePoint {
    enum class Kind {
        Found,      // the new response goes on at `next`
        NeedMore,   // not decided yet: wait for more of the new response
        Absent,     // the new response does not hold the last bytes received
        Ambiguous,  // the signature occurs more than once, and time cannot tell which is the break
    };
    Kind kind;
    std::size_t next = 0;  // Found: index in `fresh` of the first byte not received before
};

// `received`: the last bytes received before the break, at least
// kSignatureBytes (more are compared too where the new response holds
// them); `fresh`: the new response's body so far, which the caller hands
// over once it is ready to decide: when the station's whole burst is in
// (or kSearchBytes, or the response's end).
//
// The rule:
// - The signature found once: the new response goes on after it, once
//   kSignatureBytes more have arrived behind it (or kSearchBytes in all);
//   with `expected`, only if it lies within kLoneDoubtSeconds of it.
// - Not found: Absent once kSearchBytes are in, or with `expected` once
//   the new response reaches kLoneDoubtSeconds past where the time says
//   (or where the time says lies before it): no later match can be the one.
// - Found more than once: only `expected` can tell. The occurrence whose
//   end lies nearest to `expected.next` is taken, provided it lies less than
//   a frame from it and every other occurrence that near lies within a
//   frame of it: else the doubt is more than a frame and it is Ambiguous,
//   as it is without `expected`. A splice in repeating content thus never
//   lands further than a frame from where the time says.
// - Whatever `fresh` holds before the chosen occurrence must equal the
//   bytes received before the signature, else Absent.
ResumePoint find_resume_point(std::span<const std::byte> received, std::span<const std::byte> fresh,
                              std::optional<ResumeEstimate> expected = std::nullopt);

}  // namespace kmr::audio
