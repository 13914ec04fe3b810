// overlap_search.cpp: the search for the signature in a new response.
#include "overlap_search.h"

#include <algorithm>
#include <functional>

namespace kmr::audio {

// Looks for the tail of `received` in `fresh`, rules out a second occurrence, and compares the
// bytes leading up to the match last, so a NeedMore can still become Ambiguous or Absent as
// `fresh` grows.
ResumePoint find_resume_point(std::span<const std::byte> received, std::span<const std::byte> fresh) {
    using Kind = ResumePoint::Kind;
    const bool complete = fresh.size() >= kSearchBytes;
    if (received.size() < kSignatureBytes) return {Kind::Absent};
    const std::span<const std::byte> signature = received.last(kSignatureBytes);
    const std::boyer_moore_horspool_searcher searcher(signature.begin(), signature.end());

    const auto first = std::search(fresh.begin(), fresh.end(), searcher);
    if (first == fresh.end()) return {complete ? Kind::Absent : Kind::NeedMore};
    const auto at = static_cast<std::size_t>(first - fresh.begin());
    // Starting one byte on, not past the match, also catches occurrences that overlap the first,
    // as in a run of equal bytes.
    if (std::search(first + 1, fresh.end(), searcher) != fresh.end()) return {Kind::Ambiguous};

    const std::size_t next = at + kSignatureBytes;
    if (!complete && fresh.size() < next + kSignatureBytes) return {Kind::NeedMore};

    // What the new response holds before the signature is what came before it.
    const std::span<const std::byte> before = received.first(received.size() - kSignatureBytes);
    // With 6096 bytes received, `before` has 2000; a match at 3000 compares fresh[1000, 3000) and
    // leaves the first 1000 unchecked.
    const std::size_t compared = std::min(at, before.size());
    if (!std::equal(fresh.begin() + static_cast<std::ptrdiff_t>(at - compared), first,
                    before.end() - static_cast<std::ptrdiff_t>(compared))) {
        return {Kind::Absent};
    }
    return {Kind::Found, next};
}

}  // namespace kmr::audio
