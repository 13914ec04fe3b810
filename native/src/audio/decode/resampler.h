// resampler.h: turns decoded blocks into interleaved stereo at the output
// device's rate (libsoxr behind a pimpl). Used by one sink's decode thread.
#pragma once

#include <memory>
#include <span>

#include "common/result.h"
#include "decode/mp3_decoder.h"

namespace kmr::audio {

class Resampler {
public:
    explicit Resampler(long device_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Stereo frames for `block` (valid until the next call), or libsoxr's
    // description of a failure. A block at a new rate or channel count
    // starts a fresh conversion, so a stream may change format mid-way.
    Expected<std::span<const float>> convert(const PcmBlock& block);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kmr::audio
