// overlap_search_test.cpp: where a stream requested again goes on, over a
// table of new responses cut from a station's stream (random bytes stand in
// for MP3 data, which is as dense).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "net/overlap_search.h"
#include "test_support.h"

namespace kmr::audio {
namespace {

using Bytes = std::vector<std::byte>;
using Kind = ResumePoint::Kind;

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every run and platform.
Bytes random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (std::byte& b : bytes) b = static_cast<std::byte>(generator() & 0xff);
    return bytes;
}

// There is no bounds check: start plus length must not exceed the size of the source, or the
// iterators run past its end.
Bytes cut(const Bytes& from, std::size_t start, std::size_t length) {
    return Bytes(from.begin() + static_cast<std::ptrdiff_t>(start),
                 from.begin() + static_cast<std::ptrdiff_t>(start + length));
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Kinds are compared as text so that a failure prints words. The question mark covers a value
// outside the enumerators.
const char* name(Kind kind) {
    switch (kind) {
    case Kind::Found: return "Found";
    case Kind::NeedMore: return "NeedMore";
    case Kind::Absent: return "Absent";
    case Kind::Ambiguous: return "Ambiguous";
    }
    return "?";
}

TEST(FindResumePoint, GoesOnExactlyAtTheFirstByteNotReceivedOrSaysWhyNot) {
    constexpr std::size_t S = kSignatureBytes;
    // The station's stream; the listener received its first 300,000 bytes
    // and kept the last 16 KiB of them.
    const Bytes station = random_bytes(600000, 1);
    // The cuts in the table must stay inside the 600,000 bytes. The one starting 1000 bytes after
    // the break needs kSearchBytes to be at most 299,000.
    constexpr std::size_t kBreak = 300000;
    constexpr std::size_t kKept = 16 * 1024;
    // These are the station's bytes from 283,616 up to 300,000, so the break falls right after the
    // last one.
    const Bytes received = cut(station, kBreak - kKept, kKept);
    // Its length is the whole search limit, which is what turns a missing match into Absent. Its
    // first 64 KiB alone give NeedMore, since a match could still follow.
    const Bytes other_station = random_bytes(kSearchBytes, 2);
    // The last S bytes received. Where they occur in a new response, the byte after them is the
    // first one not yet received.
    const Bytes signature = cut(station, kBreak - S, S);

    struct Case {
        const char* name;
        Bytes received;
        Bytes fresh;
        Kind kind;
        // An offset into the new response, not into the station's stream. A response starting
        // 40,000 bytes before the break goes on at its byte 40,000. The other kinds leave it at 0,
        // and it isn't compared for them.
        std::size_t next;  // Found: where the new response goes on
    };
    // Two rules show only when cases are compared. S bytes after the signature are enough to
    // resume, but S - 1 in a response below the search limit give NeedMore. A lone signature with
    // different bytes before it is Absent, yet a second copy makes a true match Ambiguous even
    // though the bytes before that copy differ too.
    const Case cases[] = {
        {"overlap at the start: the new response begins with the signature", received,
         cut(station, kBreak - S, 2 * S), Kind::Found, S},
        {"overlap in the middle of a 64 KiB burst", received, cut(station, kBreak - 40000, 65536), Kind::Found,
         40000},
        {"overlap reaching back before the kept bytes", received, cut(station, kBreak - 60000, 65536),
         Kind::Found, 60000},
        {"overlap near the end of all that is searched", received,
         cut(station, kBreak - (kSearchBytes - 100), kSearchBytes), Kind::Found, kSearchBytes - 100},
        {"signature found, too little after it yet", received, cut(station, kBreak - 20000, 20000 + S - 1),
         Kind::NeedMore, 0},
        {"no overlap: another stream, all searched", received, other_station, Kind::Absent, 0},
        {"no overlap yet: another stream, part of it", received, cut(other_station, 0, 65536), Kind::NeedMore, 0},
        {"no overlap: the break outlasted the burst", received, cut(station, kBreak + 1000, kSearchBytes),
         Kind::Absent, 0},
        {"the new response begins inside the signature", received, cut(station, kBreak - S + 1, kSearchBytes),
         Kind::Absent, 0},
        {"signature twice", received,
         joined({cut(station, kBreak - S - 1000, S + 1000), signature, cut(station, kBreak, 8000)}),
         Kind::Ambiguous, 0},
        {"signature twice, the second far behind the first", received,
         joined({cut(station, kBreak - S, S + 30000), signature, cut(station, kBreak, 8000)}), Kind::Ambiguous,
         0},
        {"burst shorter than the signature", received, cut(station, kBreak - S, S - 1), Kind::NeedMore, 0},
        {"empty burst", received, Bytes{}, Kind::NeedMore, 0},
        {"signature alone matches, the bytes before it differ", received,
         joined({cut(other_station, 0, 3000), signature, cut(station, kBreak, 8000)}), Kind::Absent, 0},
        {"fewer bytes received than a signature", cut(received, kKept - S + 1, S - 1),
         cut(station, kBreak - 10000, 65536), Kind::Absent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResumePoint point = find_resume_point(c.received, c.fresh);
        EXPECT_STREQ(name(point.kind), name(c.kind));
        // The offset means something only if both kinds are Found; a wrong kind has already been
        // reported above.
        if (c.kind == Kind::Found && point.kind == Kind::Found) {
            EXPECT_EQ(point.next, c.next);
            // Nothing twice, nothing skipped: the rest is the stream from the break on.
            const std::size_t rest = c.fresh.size() - point.next;
            // Checks the offset against the stream itself, not the table: in the 40,000 case the
            // remaining 25,536 bytes must equal the station's bytes from 300,000 on.
            EXPECT_EQ(Bytes(c.fresh.begin() + static_cast<std::ptrdiff_t>(point.next), c.fresh.end()),
                      cut(station, kBreak, rest));
        }
    }
}

TEST(FindResumePoint, AProgrammeThatRepeatsItselfExactlyIsNeverResumed) {
    // Digital silence encodes as the same frame over and over: a signature
    // of such frames occurs at every period of them.
    const Bytes frame = random_bytes(417, 3);
    Bytes silence;
    // 400 frames of 417 bytes make 166,800 bytes, enough for the furthest cut below, which ends at
    // 115,536.
    for (int i = 0; i < 400; ++i) silence.insert(silence.end(), frame.begin(), frame.end());
    const Bytes received = cut(silence, silence.size() - 16384, 16384);
    // Starts 1000 and 50,000 are not multiples of 417, so the new response also begins in the
    // middle of a frame.
    for (std::size_t start : {0u, 1000u, 50000u}) {
        SCOPED_TRACE(start);
        const ResumePoint point = find_resume_point(received, cut(silence, start, 65536));
        EXPECT_STREQ(name(point.kind), name(Kind::Ambiguous));
    }
}

TEST(FindResumePoint, InRepeatingContentTheTimeChoosesTheOccurrenceOrItIsGivenUp) {
    // An encoder's digital silence: the same 418-byte frame, and a 417-byte
    // one every 24 frames, so that the signature recurs a frame apart in
    // runs that repeat every ~10 KB.
    constexpr std::size_t kFrame = 418;
    const Bytes frame = random_bytes(kFrame, 4);
    const Bytes short_frame = cut(random_bytes(kFrame, 5), 0, kFrame - 1);
    Bytes silence;
    for (int frames = 0; silence.size() < 300000; ++frames) {
        const Bytes& next = frames % 24 == 23 ? short_frame : frame;
        silence.insert(silence.end(), next.begin(), next.end());
    }
    constexpr std::size_t kBreak = 150000;
    const Bytes received = cut(silence, kBreak - 16384, 16384);
    const std::size_t start = kBreak - 40000;  // the new burst begins this far before the break
    const Bytes fresh = cut(silence, start, 65536);
    const double truth = static_cast<double>(kBreak - start);
    // The occurrence nearest the true one, and halfway between the two.
    const Bytes signature = cut(received, received.size() - kSignatureBytes, kSignatureBytes);
    double neighbour = 0;
    for (auto at = fresh.begin(); (at = std::search(at, fresh.end(), signature.begin(), signature.end())) != fresh.end(); ++at) {
        const double end = static_cast<double>(at - fresh.begin() + kSignatureBytes);
        if (end != truth && (neighbour == 0 || std::abs(end - truth) < std::abs(neighbour - truth))) neighbour = end;
    }
    ASSERT_NE(neighbour, 0) << "the silence repeats within the burst";
    const double apart = std::abs(neighbour - truth);

    struct Case {
        const char* name;
        std::optional<ResumeEstimate> expected;
        Kind kind;
    };
    const Case cases[] = {
        {"no estimate", std::nullopt, Kind::Ambiguous},
        {"the time says exactly", ResumeEstimate{truth, kFrame, 16000}, Kind::Found},
        {"the time says 150 bytes later", ResumeEstimate{truth + 150, kFrame, 16000}, Kind::Found},
        {"the time says 150 bytes earlier", ResumeEstimate{truth - 150, kFrame, 16000}, Kind::Found},
        {"the time says half a run later: nothing there to go on from", ResumeEstimate{truth + 5000, kFrame, 16000},
         Kind::Absent},
        {"two occurrences within a frame of where the time says, more than a frame apart",
         ResumeEstimate{(truth + neighbour) / 2, static_cast<std::size_t>(apart * 0.75), 16000}, Kind::Ambiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResumePoint point = find_resume_point(received, fresh, c.expected);
        if (c.kind == Kind::Found) {
            EXPECT_STREQ(name(point.kind), name(c.kind));
        } else {
            // Given up, either way.
            EXPECT_TRUE(point.kind == Kind::Absent || point.kind == Kind::Ambiguous) << name(point.kind);
        }
        if (c.kind == Kind::Found && point.kind == Kind::Found) {
            // Within a frame of the true break, and on it when the time is right.
            EXPECT_LT(std::abs(static_cast<double>(point.next) - truth), static_cast<double>(kFrame));
            if (c.expected->next == truth) {
                EXPECT_EQ(point.next, kBreak - start);
            }
        }
    }
}

TEST(StreamPace, ReadsTheByteRateAndTheLongestFrameFromTheFrameHeaders) {
    struct Case {
        const char* fixture;
        double bytes_per_second;
        std::size_t frame_bytes;
    };
    const Case cases[] = {
        // 64 kbps at 44.1 kHz: 1152-sample frames of 208 or 209 bytes.
        {"tone-440hz-44100-mono.mp3", 8000, 209},
        // 64 kbps at 22.05 kHz (MPEG-2): 576-sample frames of 208 or 209 bytes.
        {"tone-440hz-22050-stereo.mp3", 8000, 209},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::optional<StreamPace> pace = stream_pace(test::read_fixture(c.fixture));
        ASSERT_TRUE(pace.has_value());
        EXPECT_NEAR(pace->bytes_per_second, c.bytes_per_second, c.bytes_per_second * 0.005);
        EXPECT_EQ(pace->frame_bytes, c.frame_bytes);
    }
    EXPECT_FALSE(stream_pace(random_bytes(65536, 6)).has_value()) << "random bytes are no stream";
}

TEST(FindResumePoint, WithTheTimeALoneOccurrenceOrNoneIsJudgedWhereTheTimeSays) {
    constexpr std::size_t S = kSignatureBytes;
    const Bytes station = random_bytes(400000, 7);
    constexpr std::size_t kBreak = 200000;
    const Bytes received = cut(station, kBreak - 16384, 16384);
    constexpr double kRate = 16000;
    const Bytes burst = cut(station, kBreak - 30000, 65536);  // the break lies 30000 bytes in
    const Bytes other = random_bytes(65536, 8);
    struct Case {
        const char* name;
        Bytes fresh;
        double expected_next;
        Kind kind;
    };
    const Case cases[] = {
        {"where the time says", burst, 30000, Kind::Found},
        {"0.4 s from where the time says", burst, 30000 + 0.4 * kRate, Kind::Found},
        {"the same bytes 0.6 s from where the time says: the programme at another moment", burst,
         30000 + 0.6 * kRate, Kind::Absent},
        {"another stream, past where the time says", other, 30000, Kind::Absent},
        {"another stream, not yet past where the time says", cut(other, 0, 30000 + S), 30000, Kind::NeedMore},
        {"the time says the break lies before the burst", cut(station, kBreak + 1000, 65536), -1000, Kind::Absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResumePoint point = find_resume_point(received, c.fresh, ResumeEstimate{c.expected_next, 418, kRate});
        EXPECT_STREQ(name(point.kind), name(c.kind));
        if (c.kind == Kind::Found && point.kind == Kind::Found) {
            EXPECT_EQ(point.next, 30000u);
        }
    }
}

}  // namespace
}  // namespace kmr::audio
