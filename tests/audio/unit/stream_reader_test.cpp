// stream_reader_test.cpp: the read and seek rules of HttpStreamReader and of
// the 65,536-byte buffered source, over a scripted body.
#include <gtest/gtest.h>

#include <array>

#include "net/buffered_source.h"
#include "net/http_stream_reader.h"
#include "test_support.h"

namespace kmr::audio {
namespace {

using test::ScriptedBody;
using Step = ScriptedBody::Step;

// Checks how many bytes a reader and a buffered source hand out, which seeks they accept and how
// they pass errors on. reader_over puts a scripted body under the reader; a body read consumes one
// step of the script, so the steps must stand in the order in which the test causes body reads.
// The optional vector collects the size of each body read, which tells bytes served from the
// buffer from bytes fetched from the body; it must outlive the reader. read_ok and
// expect_not_seekable then judge the results.
HttpStreamReader reader_over(std::deque<Step> script, std::vector<std::size_t>* requests = nullptr) {
    return HttpStreamReader(std::make_unique<ScriptedBody>(std::move(script), requests));
}

// Takes the reader or the buffered source. A failed read is recorded as a test failure and counted
// as 0 bytes, the same count as the end of the stream.
std::size_t read_ok(auto& source, std::size_t length) {
    std::vector<std::byte> dest(length);
    IoResult<std::size_t> got = source.read(dest);
    EXPECT_TRUE(got.has_value()) << (got.has_value() ? "" : got.error().message);
    return got.has_value() ? got.value() : 0;
}

// ASSERT_FALSE leaves only this helper, not the calling test. It comes first because error() may
// be read only when there is no value.
void expect_not_seekable(const IoResult<std::uint64_t>& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoError::Kind::Unsupported);
    EXPECT_EQ(result.error().message, "HTTP streams are not seekable");
}

const IoError kReset{IoError::Kind::Other, "Connection reset by peer"};

TEST(HttpStreamReader, OnlyARelativeSeekByZeroSucceedsAndReportsThePosition) {
    struct Case {
        const char* name;
        std::size_t delivered_first;  // bytes read before the seek
        SeekTarget target;
        bool succeeds;
    };
    // The start seek to 1,000 would not move a reader that stands at 1,000, yet it is refused: the
    // kind of target decides, not the distance.
    const Case cases[] = {
        {"fresh, relative 0", 0, SeekRelative{0}, true},
        {"after 1,000 bytes, relative 0", 1000, SeekRelative{0}, true},
        {"fresh, start 0", 0, SeekFromStart{0}, false},
        {"after 1,000 bytes, start to the position", 1000, SeekFromStart{1000}, false},
        {"relative +1", 0, SeekRelative{1}, false},
        {"relative -1", 1000, SeekRelative{-1}, false},
        {"end 0", 0, SeekFromEnd{0}, false},
        {"end -10", 1000, SeekFromEnd{-10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1,000 bytes in short counts, as a network delivers them.
        HttpStreamReader reader = reader_over({ScriptedBody::Bytes{600}, ScriptedBody::Bytes{400}});
        // One read returns at most one step, so 1,000 bytes take two rounds: 600, then the
        // remaining 400.
        std::size_t got = 0;
        while (got < c.delivered_first) got += read_ok(reader, c.delivered_first - got);
        ASSERT_EQ(got, c.delivered_first);

        IoResult<std::uint64_t> result = reader.seek(c.target);
        if (c.succeeds) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result.value(), c.delivered_first);
        } else {
            expect_not_seekable(result);
        }
        EXPECT_EQ(reader.position, c.delivered_first) << "a seek never moves the reader";
        EXPECT_TRUE(reader.seek(SeekRelative{0}).has_value()) << "the reader stays usable";
    }
}

TEST(HttpStreamReader, AFailedOrEndedBodyReadLeavesThePosition) {
    HttpStreamReader reader = reader_over({ScriptedBody::Bytes{300}, ScriptedBody::Fail{kReset},
                                           ScriptedBody::Bytes{200}, ScriptedBody::End{}});
    EXPECT_EQ(read_ok(reader, 1000), 300u);

    std::array<std::byte, 1000> dest{};
    // The failing step is consumed by this read, so the next read goes on with the 200 bytes
    // behind it.
    IoResult<std::size_t> failed = reader.read(dest);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, kReset.message) << "the body's error comes back unchanged";
    EXPECT_EQ(failed.error().kind, kReset.kind);
    EXPECT_EQ(reader.seek(SeekRelative{0}).value(), 300u);

    EXPECT_EQ(read_ok(reader, 1000), 200u) << "no retry, no memory of the failure";
    EXPECT_EQ(read_ok(reader, 1000), 0u) << "end of stream";
    // 300 + 200 bytes; the failed read and the one at the end added nothing.
    EXPECT_EQ(reader.position, 500u);
}

TEST(BufferedSource, SmallReadsAreServedFromOneBlockReadOfUpTo65536Bytes) {
    std::vector<std::size_t> requests;
    BufferedSource source(reader_over({ScriptedBody::Bytes{100}, ScriptedBody::Bytes{65536}}, &requests));

    EXPECT_EQ(read_ok(source, 10), 10u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], 65536u) << "the refill asks for a whole block";
    EXPECT_EQ(read_ok(source, 60), 60u);
    // 100 - 10 - 60 leaves 30. The read returns those and does not go on to the body for the
    // missing 20.
    EXPECT_EQ(read_ok(source, 50), 30u) << "a read is cut at the end of the buffered bytes";
    EXPECT_EQ(requests.size(), 1u) << "the first 100 bytes came from one body read";

    EXPECT_EQ(read_ok(source, 10), 10u);
    EXPECT_EQ(requests.size(), 2u) << "an empty buffer is refilled";
    // The second step fills the whole block: 65,536 - 10.
    EXPECT_EQ(source.unread(), 65526u);
}

TEST(BufferedSource, LargeReadsIntoAnEmptyBufferGoStraightToTheReader) {
    std::vector<std::size_t> requests;
    BufferedSource source(reader_over({ScriptedBody::Bytes{70000}, ScriptedBody::Bytes{10}}, &requests));

    // The request is larger than a block and nothing is buffered, so no copy through the buffer is
    // needed.
    EXPECT_EQ(read_ok(source, 70000), 70000u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], 70000u) << "the caller's region is passed through";
    EXPECT_EQ(source.unread(), 0u);

    // This small read refills the buffer with the 10 bytes of the second step and leaves 6 for the
    // next read.
    EXPECT_EQ(read_ok(source, 4), 4u);
    EXPECT_EQ(read_ok(source, 65536), 6u) << "with bytes buffered, even a large read is served from the buffer";
    EXPECT_EQ(requests.size(), 2u);
}

TEST(BufferedSource, AReaderErrorComesBackUnchangedAndLeavesTheBufferEmpty) {
    BufferedSource source(reader_over({ScriptedBody::Fail{kReset}, ScriptedBody::Bytes{8}}));
    std::array<std::byte, 16> dest{};
    IoResult<std::size_t> failed = source.read(dest);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, kReset.message);
    EXPECT_EQ(source.unread(), 0u);
    // The source can be read again after an error: the refill gets 8 bytes, which cuts the 16
    // asked for.
    EXPECT_EQ(read_ok(source, 16), 8u);
}

TEST(BufferedSource, SeeksFollowTheUnreadBytes) {
    BufferedSource source(reader_over({ScriptedBody::Bytes{100}}));
    EXPECT_EQ(source.seek(SeekRelative{0}).value(), 0u) << "an empty buffer reports the reader's position";

    EXPECT_EQ(read_ok(source, 10), 10u);  // 90 unread
    // With 90 bytes unread, the only accepted seek is relative by exactly 90. Zero fails although
    // it would not move, and 89 and 91 lie just beside the count.
    expect_not_seekable(source.seek(SeekRelative{0}));
    expect_not_seekable(source.seek(SeekRelative{89}));
    expect_not_seekable(source.seek(SeekRelative{91}));
    expect_not_seekable(source.seek(SeekFromStart{10}));
    expect_not_seekable(source.seek(SeekFromEnd{0}));
    // Subtracting the 90 unread bytes from this lowest value would not fit in 64 bits.
    expect_not_seekable(source.seek(SeekRelative{std::numeric_limits<std::int64_t>::min()}));
    EXPECT_EQ(source.unread(), 90u) << "failed seeks leave the buffer untouched";

    IoResult<std::uint64_t> skipped = source.seek(SeekRelative{90});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped.value(), 100u) << "the reader's position";
    EXPECT_EQ(source.unread(), 0u) << "skipping the unread bytes empties the buffer";
    EXPECT_EQ(source.seek(SeekRelative{0}).value(), 100u);
}

}  // namespace
}  // namespace kmr::audio
