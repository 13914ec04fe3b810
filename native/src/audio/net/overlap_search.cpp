// overlap_search.cpp: the search for the signature in a new response, and
// the stream's pace from its frame headers.
#include "net/overlap_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace kmr::audio {

namespace {

// `bytes` is the whole frame, header included, so adding it to a frame's start gives the next
// header's place.
struct FrameHeader {
    std::size_t bytes = 0;
    unsigned samples = 0;
    unsigned rate = 0;
};

// An MPEG-1, -2 or -2.5 Layer III frame header at the start of `at`.
std::optional<FrameHeader> frame_header(std::span<const std::byte> at) {
    if (at.size() < 4) return std::nullopt;
    const auto b1 = std::to_integer<unsigned>(at[1]);
    const auto b2 = std::to_integer<unsigned>(at[2]);
    // The sync pattern is eleven set bits: the whole first byte and the top three of the second.
    if (std::to_integer<unsigned>(at[0]) != 0xff || (b1 & 0xe0) != 0xe0) return std::nullopt;
    const unsigned version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const unsigned layer = (b1 >> 1) & 3;    // 1: Layer III
    const unsigned bitrate_index = b2 >> 4;
    const unsigned rate_index = (b2 >> 2) & 3;
    // Besides reserved values, this drops bitrate index 0 (free format), which gives no length to
    // step by, and indexes 15 and 3, which would read past the tables below.
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
        return std::nullopt;
    }
    static constexpr unsigned kMpeg1Kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr unsigned kMpeg2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr unsigned kMpeg1Rates[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const unsigned kbps = mpeg1 ? kMpeg1Kbps[bitrate_index] : kMpeg2Kbps[bitrate_index];
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    const unsigned rate = kMpeg1Rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned padding = (b2 >> 1) & 1;
    const unsigned per_kbit = mpeg1 ? 144000 : 72000;
    // For MPEG-1 at 128 kbps and 44100 Hz, 144000 * 128 / 44100 rounds down to 417 bytes, or 418
    // with padding.
    return FrameHeader{per_kbit * kbps / rate + padding, mpeg1 ? 1152u : 576u, rate};
}

// Fewer frames in a row than this are not taken for a stream.
constexpr std::size_t kFramesForPace = 4;

}  // namespace

std::optional<StreamPace> stream_pace(std::span<const std::byte> bytes) {
    // The bytes may begin in mid-frame, so each offset is tried; a chance sync pattern is weeded
    // out because its length must lead to further valid headers.
    for (std::size_t start = 0; start + 4 <= bytes.size(); ++start) {
        std::size_t at = start;
        std::size_t frames = 0;
        std::size_t total = 0;
        std::size_t longest = 0;
        double seconds = 0;
        while (at <= bytes.size()) {
            const std::optional<FrameHeader> header = frame_header(bytes.subspan(at));
            // A frame cut off by the end of `bytes` is not counted, and at the very end the empty
            // subspan yields no header.
            if (!header || at + header->bytes > bytes.size()) break;
            ++frames;
            total += header->bytes;
            longest = std::max(longest, header->bytes);
            seconds += static_cast<double>(header->samples) / header->rate;
            at += header->bytes;
        }
        if (frames >= kFramesForPace) return StreamPace{static_cast<double>(total) / seconds, longest};
    }
    return std::nullopt;
}

ResumePoint find_resume_point(std::span<const std::byte> received, std::span<const std::byte> fresh,
                              std::optional<ResumeEstimate> expected) {
    using Kind = ResumePoint::Kind;
    const bool complete = fresh.size() >= kSearchBytes;
    if (received.size() < kSignatureBytes) return {Kind::Absent};
    const std::span<const std::byte> signature = received.last(kSignatureBytes);
    const std::boyer_moore_horspool_searcher searcher(signature.begin(), signature.end());

    // The end of every occurrence: where the new response would go on.
    std::vector<std::size_t> ends;
    for (auto from = fresh.begin();;) {
        const auto found = std::search(from, fresh.end(), searcher);
        if (found == fresh.end()) break;
        ends.push_back(static_cast<std::size_t>(found - fresh.begin()) + kSignatureBytes);
        // Advancing by one byte, not by a signature, keeps overlapping occurrences: in repeated
        // frames they lie closer together than 4096 bytes.
        from = found + 1;
    }
    const double lone_doubt = expected ? expected->bytes_per_second * kLoneDoubtSeconds : 0;
    // Reads `expected` unchecked, so it may be called only where that is known to be set.
    const auto distance = [&](std::size_t end) { return std::abs(static_cast<double>(end) - expected->next); };
    if (ends.empty()) {
        if (complete) return {Kind::Absent};
        // Undecided turns into Absent early: at 16000 bytes a second the doubt is 8000, so with
        // `next` 20000 a match must end by 28000. Once that much is in, it would have been found;
        // and a limit below 4096 leaves no room for a signature.
        if (expected && (static_cast<double>(fresh.size()) >= expected->next + lone_doubt ||
                         expected->next + lone_doubt < static_cast<double>(kSignatureBytes))) {
            return {Kind::Absent};
        }
        return {Kind::NeedMore};
    }

    std::size_t next = ends.front();
    if (ends.size() == 1 && expected && distance(next) > lone_doubt) return {Kind::Absent};
    if (ends.size() > 1) {
        if (!expected) return {Kind::Ambiguous};
        const auto frame = static_cast<double>(expected->frame_bytes);
        next = *std::min_element(ends.begin(), ends.end(),
                                 [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
        // With 418-byte frames and `expected->next` 10000, ends at 9800 and 10218 are both near
        // but only 418 apart, so 9800 is taken; 9600 and 10400 are 800 apart and stay ambiguous.
        if (distance(next) >= frame) return {Kind::Ambiguous};
        for (std::size_t end : ends) {
            const bool near = distance(end) < frame;
            const auto apart = end > next ? end - next : next - end;
            if (near && apart > expected->frame_bytes) return {Kind::Ambiguous};
        }
    }
    // A further occurrence could still arrive just behind this one and change the choice, so an
    // end at 10000 is settled only at 14096 bytes.
    if (!complete && fresh.size() < next + kSignatureBytes) return {Kind::NeedMore};

    // What the new response holds before the signature is what came before it.
    const std::size_t at = next - kSignatureBytes;
    const std::span<const std::byte> before = received.first(received.size() - kSignatureBytes);
    // Compares backwards from the signature as far as both sides reach; when the response begins
    // with the signature this is 0 bytes and the check passes.
    const std::size_t compared = std::min(at, before.size());
    if (!std::equal(fresh.begin() + static_cast<std::ptrdiff_t>(at - compared),
                    fresh.begin() + static_cast<std::ptrdiff_t>(at), before.end() - static_cast<std::ptrdiff_t>(compared))) {
        return {Kind::Absent};
    }
    return {Kind::Found, next};
}

}  // namespace kmr::audio
