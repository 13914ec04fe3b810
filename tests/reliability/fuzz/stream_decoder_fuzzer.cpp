// stream_decoder_fuzzer.cpp: arbitrary bytes as an HTTP response body,
// delivered in arbitrary short reads (and optionally ending in a read
// failure), through HttpStreamReader, the 65,536-byte BufferedSource, the MP3
// decoder and the resampler to the device rate, as a sink's decode thread
// pulls them. Checks that every block is well formed, that the reader counts
// exactly what the body delivered, and that decoding ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/http_stream_reader.h"
#include "decode/mp3_decoder.h"
#include "decode/resampler.h"

namespace {

using namespace kmr::audio;

void require(bool holds) {
    if (!holds) std::abort();
}

// The response body: hands out `data` in reads whose sizes follow `steps`.
class FuzzBody final : public ByteStream {
public:
    FuzzBody(std::vector<std::uint8_t> data, std::vector<std::size_t> steps, bool fail_at_end)
        : data_(std::move(data)), steps_(std::move(steps)), fail_at_end_(fail_at_end) {}

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        if (delivered == data_.size()) {
            if (fail_at_end_) return IoError{IoError::Kind::Other, "Recv failure: Connection reset by peer"};
            return std::size_t{0};
        }
        std::size_t n = std::min(dest.size(), data_.size() - delivered);
        if (!steps_.empty()) n = std::min(n, steps_[reads_++ % steps_.size()]);
        std::memcpy(dest.data(), data_.data() + delivered, n);
        delivered += n;
        return n;
    }

    std::size_t delivered = 0;

private:
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> steps_;
    std::size_t reads_ = 0;
    bool fail_at_end_;
};

bool is_mpeg_rate(long rate) {
    for (long r : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
        if (rate == r) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    const bool fail_at_end = input.ConsumeBool();
    std::vector<std::size_t> steps(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& step : steps) step = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
    const long device_rate = input.ConsumeBool() ? 48000 : 44100;
    std::vector<std::uint8_t> data = input.ConsumeRemainingBytes<std::uint8_t>();
    const std::size_t body_size = data.size();

    auto body = std::make_unique<FuzzBody>(std::move(data), std::move(steps), fail_at_end);
    FuzzBody& fuzz_body = *body;
    auto source = std::make_unique<BufferedSource>(HttpStreamReader(std::move(body)));
    BufferedSource& buffered = *source;

    auto opened = Mp3Decoder::open(std::move(source));
    if (!opened) {
        require(!opened.error().message.empty());
        return 0;
    }
    Mp3Decoder& decoder = *opened.value();
    Resampler resampler(device_rate);
    std::size_t blocks = 0;
    for (;;) {
        DecodeResult next = decoder.next();
        if (!next || !next.value()) break;
        const PcmBlock& block = *next.value();
        require(block.channels == 1 || block.channels == 2);
        require(is_mpeg_rate(block.rate));
        require(!block.samples.empty() && block.samples.size() % block.channels == 0);
        auto converted = resampler.convert(block);
        if (converted) {
            const std::size_t in_frames = block.samples.size() / block.channels;
            require(converted->size() % 2 == 0);
            require(converted->size() / 2 <= in_frames * device_rate / block.rate + 65);
        }
        // Every frame takes at least one byte of the body: no endless output.
        require(++blocks <= body_size + 1);
    }
    // A relative seek by exactly the unread count reports the reader's
    // position: every byte the body delivered, counted once.
    const auto position = buffered.seek(SeekRelative{static_cast<std::int64_t>(buffered.unread())});
    require(position.has_value() && position.value() == fuzz_body.delivered && buffered.unread() == 0);
    require(fuzz_body.delivered <= body_size);
    return 0;
}
