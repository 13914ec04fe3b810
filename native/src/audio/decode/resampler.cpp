// resampler.cpp: libsoxr stream resampling, then mono to stereo.
#include "decode/resampler.h"

#include <soxr.h>

#include <cmath>
#include <vector>

namespace kmr::audio {

namespace {

struct SoxrDeleter {
    void operator()(soxr_t soxr) const { soxr_delete(soxr); }
};

}  // namespace

struct Resampler::Impl {
    // Prepares for blocks of `rate` and `channels`.
    Status reconfigure(long rate, int channels) {
        // Samples still held inside the old converter are dropped with it.
        soxr.reset();
        stream_rate = rate;
        stream_channels = channels;
        // Without a converter, convert() passes the samples on at their own rate.
        if (rate == device_rate) return ok();
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
        soxr_error_t error = nullptr;
        // With no I/O specification soxr uses its default, interleaved 32-bit float in and out,
        // which matches PcmBlock.
        soxr.reset(soxr_create(static_cast<double>(rate), static_cast<double>(device_rate),
                               static_cast<unsigned>(channels), &error, nullptr, &quality, nullptr));
        if (error != nullptr || !soxr) {
            soxr.reset();
            // Rate 0 matches no real block, so the next one tries to configure again. Otherwise it
            // would find its rate already recorded and, with no converter, go out unconverted.
            stream_rate = 0;
            return Error{soxr_strerror(error)};
        }
        return ok();
    }

    long device_rate;
    long stream_rate = 0;
    int stream_channels = 0;
    // Null while the stream is already at the device's rate.
    std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> soxr;
    std::vector<float> resampled;  // grows to the largest block once
    std::vector<float> stereo;
};

Resampler::Resampler(long device_rate) : impl_(std::make_unique<Impl>()) { impl_->device_rate = device_rate; }
Resampler::~Resampler() = default;

Expected<std::span<const float>> Resampler::convert(const PcmBlock& block) {
    Impl& self = *impl_;
    if (block.channels < 1 || block.channels > 2) return Error{"unsupported channel count"};
    // stream_rate starts at 0, so the first block also comes through here.
    if (block.rate != self.stream_rate || block.channels != self.stream_channels) {
        if (Status ready = self.reconfigure(block.rate, block.channels); !ready) return ready.error();
    }
    const auto channels = static_cast<std::size_t>(block.channels);
    std::span<const float> samples = block.samples;
    if (self.soxr) {
        const std::size_t in_frames = samples.size() / channels;
        // Room is counted in frames, with 64 to spare. For 1152 frames from 44100 to 48000 Hz the
        // ratio gives 1253.9, rounded up to 1254, so room is 1318 and a stereo buffer needs 2636
        // floats.
        const auto room = static_cast<std::size_t>(
            std::ceil(static_cast<double>(in_frames) * self.device_rate / self.stream_rate) + 64);
        if (self.resampled.size() < room * channels) self.resampled.resize(room * channels);
        size_t used = 0;
        size_t made = 0;
        soxr_error_t error = soxr_process(self.soxr.get(), samples.data(), in_frames, &used,
                                          self.resampled.data(), room, &made);
        if (error != nullptr) return Error{soxr_strerror(error)};
        // Only the frames made in this call are passed on. The converter may hold input back, so
        // the count can be 0 and the span empty.
        samples = std::span<const float>(self.resampled.data(), made * channels);
    }
    // At the device's rate this span is still the decoder's buffer, so it also ends with the next
    // decode.
    if (channels == 2) return samples;
    if (self.stereo.size() < samples.size() * 2) self.stereo.resize(samples.size() * 2);
    // Mono has one sample per frame; each is written to left and right, so 1254 samples become
    // 2508 floats.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        self.stereo[2 * i] = samples[i];
        self.stereo[2 * i + 1] = samples[i];
    }
    return std::span<const float>(self.stereo.data(), samples.size() * 2);
}

}  // namespace kmr::audio
