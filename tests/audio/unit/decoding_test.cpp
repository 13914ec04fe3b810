// decoding_test.cpp: the MP3 decoder over the buffered source, fed with
// encoded fixtures (a 0.5 s 440 Hz tone, mono at 44.1 kHz and stereo at
// 22.05 kHz, with the encoder's ID3 and Xing headers), and the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decode/mp3_decoder.h"
#include "decode/resampler.h"
#include "test_support.h"

namespace kmr::audio {
namespace {

using test::MemoryBody;
using test::read_fixture;

constexpr const char* kMono44k = "tone-440hz-44100-mono.mp3";
constexpr const char* kStereo22k = "tone-440hz-22050-stereo.mp3";

// Shared by the body that breaks and by the tests, which compare its text to show that a read
// error reaches the caller unchanged.
const IoError kReset{IoError::Kind::Other, "connection reset"};

// The bytes in chunks of a network packet; then the end, or a reset.
std::unique_ptr<BufferedSource> source_over(std::vector<std::byte> bytes, bool reset_at_end = false) {
    // The chunks are cut without regard to MP3 frames, so a frame may begin in one chunk and end
    // in the next.
    auto body = std::make_unique<MemoryBody>(std::move(bytes), 1400);
    if (reset_at_end) body->fail_at_end(kReset);
    return std::make_unique<BufferedSource>(HttpStreamReader(std::move(body)));
}

// ADD_FAILURE records the error but doesn't leave the calling test, so a failed open yields null.
// Callers must assert the pointer before they dereference it.
std::unique_ptr<Mp3Decoder> open_ok(std::unique_ptr<BufferedSource> source) {
    auto opened = Mp3Decoder::open(std::move(source));
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(opened).value() : nullptr;
}

struct Decoded {
    std::size_t frames_at_44k = 0;
    // Any rate other than 44100 is counted here, so the name holds only for the two fixtures.
    std::size_t frames_at_22k = 0;
    double peak = 0;
    Status end = ok();  // how the output ended
};

// Runs the decoder until it stops, which it can do in two ways: an error is stored in the result's
// end status, while an empty value is the regular end and leaves that status ok. Blocks read
// before either one remain counted.
Decoded decode_all(Mp3Decoder& decoder) {
    Decoded decoded;
    for (;;) {
        DecodeResult next = decoder.next();
        if (!next) {
            decoded.end = next.error();
            return decoded;
        }
        if (!next.value()) return decoded;
        const PcmBlock& block = *next.value();
        // Samples are interleaved, so the count is divided by the channels: 2304 samples in stereo
        // are 1152 frames. Without this, a stereo stream would count double.
        const std::size_t frames = block.samples.size() / static_cast<std::size_t>(block.channels);
        (block.rate == 44100 ? decoded.frames_at_44k : decoded.frames_at_22k) += frames;
        for (float sample : block.samples) decoded.peak = std::max(decoded.peak, std::fabs(double{sample}));
    }
}

TEST(Mp3Decoder, DecodesAWholeStreamThenEnds) {
    auto decoder = open_ok(source_over(read_fixture(kMono44k)));
    ASSERT_TRUE(decoder);
    Decoded decoded = decode_all(*decoder);
    EXPECT_TRUE(decoded.end.has_value());
    // Half a second at 44,100 Hz is 22,050 frames. The tolerance of 1152 is one MPEG-1 Layer III
    // frame, as the decoded length need not match the tone exactly.
    EXPECT_NEAR(static_cast<double>(decoded.frames_at_44k), 22050.0, 1152.0) << "half a second";
    EXPECT_NEAR(decoded.peak, 0.125, 0.02) << "the tone's amplitude";
}

TEST(Mp3Decoder, FollowsARateAndChannelChangeMidStream) {
    std::vector<std::byte> bytes = read_fixture(kMono44k);
    std::vector<std::byte> second = read_fixture(kStereo22k);
    // The second file is appended whole, so its ID3 and Xing headers land in the middle of the
    // stream and the decoder has to get past them to the new format.
    bytes.insert(bytes.end(), second.begin(), second.end());
    auto decoder = open_ok(source_over(std::move(bytes)));
    ASSERT_TRUE(decoder);
    Decoded decoded = decode_all(*decoder);
    // The halves would give 22,050 and 11,025 frames in full. The lower bounds leave about 2000
    // frames each for what is lost at the start, the join and the end.
    EXPECT_GT(decoded.frames_at_44k, 20000u);
    EXPECT_GT(decoded.frames_at_22k, 9000u);
}

TEST(Mp3Decoder, ABodyThatBreaksEndsTheOutputWithItsError) {
    std::vector<std::byte> bytes = read_fixture(kMono44k);
    // Half the bytes should hold about half the tone, some 11,000 frames, so the bound of 5000
    // below leaves ample room. The cut may also fall inside a frame.
    bytes.resize(bytes.size() / 2);
    auto decoder = open_ok(source_over(std::move(bytes), true));
    ASSERT_TRUE(decoder);
    Decoded decoded = decode_all(*decoder);
    ASSERT_FALSE(decoded.end.has_value());
    EXPECT_EQ(decoded.end.error().message, "connection reset");
    EXPECT_GT(decoded.frames_at_44k, 5000u) << "what arrived before the break was decoded";
}

TEST(Mp3Decoder, RefusesWhatIsNotMp3) {
    const std::string page = "<!DOCTYPE html><html><head><title>Not found</title></head><body>nothing</body></html>";
    std::vector<std::byte> html(page.size());
    std::memcpy(html.data(), page.data(), page.size());
    // The last case has no bytes at all, only an error, which shows that open passes on the body's
    // own error instead of describing the data as unusable.
    const struct {
        const char* name;
        std::vector<std::byte> bytes;
        bool reset;
        std::string expected;  // empty: any description
    } cases[] = {
        {"an HTML page", html, false, ""},
        {"an empty body", {}, false, ""},
        {"a body that fails at once", {}, true, "connection reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = Mp3Decoder::open(source_over(c.bytes, c.reset));
        ASSERT_FALSE(opened.has_value());
        EXPECT_FALSE(opened.error().message.empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(opened.error().message, c.expected);
        }
    }
}

TEST(Resampler, MakesStereoAtTheDeviceRateAcrossAFormatChange) {
    // One resampler serves both loops, so the second begins with whatever the filter still held
    // from the mono stream.
    Resampler resampler(48000);
    const std::vector<float> mono(1152, 0.25f);
    std::size_t mono_frames = 0;
    bool channels_equal = true;
    // A block of 1152 frames becomes about 1253.9 frames at 48 kHz, so the output cannot be the
    // same whole number each time it is exact. Only the total over all blocks is checked.
    for (int i = 0; i < 40; ++i) {
        auto stereo = resampler.convert(PcmBlock{mono, 44100, 1});
        ASSERT_TRUE(stereo.has_value());
        std::span<const float> samples = stereo.value();
        ASSERT_EQ(samples.size() % 2, 0u);
        for (std::size_t s = 0; s + 1 < samples.size(); s += 2) channels_equal &= samples[s] == samples[s + 1];
        mono_frames += samples.size() / 2;
    }
    EXPECT_TRUE(channels_equal) << "mono is copied to both channels";
    // 40 blocks of 1152 frames at 44.1 kHz are 50,155 frames at 48 kHz, less
    // what the filter still holds.
    EXPECT_NEAR(static_cast<double>(mono_frames), 50155.0, 1500.0);

    // Two interleaved samples per frame make this 1152 frames, as in the mono blocks.
    const std::vector<float> stereo_in(2 * 1152, 0.5f);
    std::size_t stereo_frames = 0;
    for (int i = 0; i < 40; ++i) {
        auto stereo = resampler.convert(PcmBlock{stereo_in, 48000, 2});
        ASSERT_TRUE(stereo.has_value());
        stereo_frames += stereo.value().size() / 2;
    }
    // The count is exact, 46,080 frames, so no remainder of the mono stream may be added to the
    // output when the format changes.
    EXPECT_EQ(stereo_frames, 40u * 1152u) << "the device rate passes straight through";
}

}  // namespace
}  // namespace kmr::audio
