// decode/: the decoding stage. In: the network stage's buffered byte
// source. Out: interleaved float samples at the device's rate and channels
// (Mp3Decoder, then Resampler), pulled by a sink's decode thread.
//
// mp3_decoder.h: the MP3 decoder over the buffered stream source (libmpg123
// behind a pimpl). Built on the audio thread, then used by one sink's decode
// thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "net/buffered_source.h"
#include "common/result.h"

namespace kmr::audio {

// Interleaved float samples of one decoded frame.
struct PcmBlock {
    std::span<const float> samples;  // valid until the next decode
    long rate = 0;
    int channels = 0;
};

// The next block; no block once the stream has ended; or the failure that
// ended it (the source's description, else mpg123's).
using DecodeResult = Expected<std::optional<PcmBlock>>;

class Mp3Decoder {
public:
    // Reads from `source` until the first frame is decoded (the hint is
    // "mp3"). Returns the decoder, or mpg123's (or the source's) description
    // of the failure.
    static Expected<std::unique_ptr<Mp3Decoder>> open(std::unique_ptr<BufferedSource> source);

    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // The next block of samples (the first frame decoded while opening comes
    // first), or the end.
    DecodeResult next();

private:
    struct Impl;
    explicit Mp3Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kmr::audio
