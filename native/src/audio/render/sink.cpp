// sink.cpp: the decode thread and the render step of a sink.
#include "render/sink.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "decode/resampler.h"
#include "output/thread_priority.h"

namespace kmr::audio {

namespace {

// The shortest sleep of the decode thread: it never spins on a ring that
// has no room.
constexpr auto kShortestWait = std::chrono::milliseconds(10);

// Stereo samples in `seconds` at `rate`.
std::size_t samples_in(double seconds, long rate) {
    return static_cast<std::size_t>(static_cast<double>(rate) * seconds) * 2;
}

static_assert(std::atomic<float>::is_always_lock_free);
// The ring's storage is a power of two: a ring a little larger would take
// twice the memory.
static_assert(Sink::kRingSamples + 2 * Mixer::rewind_frames(48000) <= std::size_t{1} << 17);

}  // namespace

Sink::Sink(Mixer& mixer, long device_rate)
    : mixer_(mixer),
      device_rate_(device_rate),
      prebuffer_samples_(samples_in(kPrebufferSeconds, device_rate)),
      refill_samples_(samples_in(kRefillSeconds, device_rate)),
      top_up_samples_(samples_in(kTopUpSeconds, device_rate)),
      playout_(kRingSamples, Mixer::rewind_frames(device_rate)) {}

Expected<std::unique_ptr<Sink>> Sink::attach_to(Mixer& mixer, long device_rate) {
    std::unique_ptr<Sink> sink(new Sink(mixer, device_rate));
    if (!mixer.attach(sink.get())) return Error{"no free input on the output stream"};
    return sink;
}

Sink::~Sink() {
    stop();
    mixer_.detach(this);
}

void Sink::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        stopped_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    transfer_.request_stop();
    if (decode_thread_.joinable()) decode_thread_.join();
    decoder_.reset();  // closes the connection
}

void Sink::append(std::unique_ptr<Mp3Decoder> decoder, std::stop_source transfer, std::shared_ptr<PlayTrack> track,
                  EndCallback on_end) {
    decoder_ = std::move(decoder);
    transfer_ = std::move(transfer);
    track_ = std::move(track);
    on_end_ = std::move(on_end);
    decode_thread_ = std::thread([this] { decode_loop(); });
}

std::chrono::microseconds Sink::play_time(std::size_t samples) const noexcept {
    return Mixer::play_time(samples / 2, device_rate_);
}

bool Sink::wait_until_drained_to(std::size_t samples) {
    const std::size_t queued = playout_.queued();
    const std::chrono::microseconds drained = play_time(queued > samples ? queued - samples : 0);
    return wait_until(Mixer::Clock::now() + std::max<std::chrono::microseconds>(drained, kShortestWait));
}

bool Sink::wait_until(Mixer::Clock::time_point when) {
    std::unique_lock lock(wait_mutex_);
    const bool stopped = wake_.wait_until(lock, when, [this] { return stopped_.load(std::memory_order_acquire); });
    // A lost device renders no more: the ring would never drain.
    return !stopped && mixer_.device_lost() == nullptr;
}

Mixer::Clock::time_point Sink::ring_dry_at() const noexcept { return Mixer::Clock::now() + play_time(playout_.queued()); }

bool Sink::push_all(std::span<const float> samples) {
    for (;;) {
        if (stopped_.load(std::memory_order_acquire)) return false;
        const std::size_t pushed = playout_.push(samples);
        if (pushed > 0) mixer_.samples_arrived();
        samples = samples.subspan(pushed);
        if (samples.empty()) return true;
        if (!wait_until_drained_to(top_up_samples_)) return false;
    }
}

void Sink::decode_loop() {
    raise_this_thread_priority();  // where the desktop allows it
    if (fill_until_source_ends()) drain();
    if (stopped_.load(std::memory_order_acquire) || !on_end_) return;
    const char* lost = mixer_.device_lost();
    on_end_(lost != nullptr ? lost : "");
}

bool Sink::fill_until_source_ends() {
    Resampler resampler(device_rate_);
    for (;;) {
        DecodeResult next = decoder_->next();
        if (!next || !next.value()) break;  // the source's end, clean or not
        Expected<std::span<const float>> stereo = resampler.convert(*next.value());
        if (!stereo) break;
        if (!push_all(stereo.value())) return false;
    }
    source_done_.store(true, std::memory_order_release);
    return true;
}

// Lets the last samples be heard before the end is reported: the ring
// gives them to the device, which plays what it held before them first. A
// remix meanwhile may give them back to the ring and render them again.
bool Sink::drain() {
    for (;;) {
        while (playout_.queued() > 0) {
            if (!wait_until_drained_to(0)) return false;
        }
        const Mixer::Clock::rep heard_by = last_heard_by_.load(std::memory_order_acquire);
        if (!wait_until(Mixer::Clock::time_point(Mixer::Clock::duration(heard_by)))) return false;
        if (playout_.queued() == 0 && last_heard_by_.load(std::memory_order_acquire) == heard_by) return true;
    }
}

// Before its first sound and after the device ran dry, the sink gives
// nothing until enough is queued to play on.
std::size_t Sink::hold_back_samples() const noexcept {
    if (!started_) return prebuffer_samples_;
    if (playout_.replay_frames() > 0) return 0;  // what the device gave back is played again at once
    return refilling_ ? refill_samples_ : 0;
}

void Sink::ran_dry() noexcept {
    if (started_ && !source_done_.load(std::memory_order_acquire)) refilling_ = true;
}

std::size_t Sink::ready_frames() const noexcept {
    if (stopped_.load(std::memory_order_acquire) || source_done_.load(std::memory_order_acquire)) return SIZE_MAX;
    if (!placed_) return SIZE_MAX;  // takes no part yet
    if (playout_.queued() < hold_back_samples()) return 0;
    return playout_.ready_frames();
}

// A sink that has not started has given nothing yet: it starts wherever the
// output renders next.
void Sink::rewind(std::size_t frames) noexcept {
    if (started_) playout_.rewind(frames);
}

void Sink::mix_into(float* stereo_out, std::size_t frames) noexcept {
    if (stopped_.load(std::memory_order_acquire) || !placed_) return;
    const bool done = source_done_.load(std::memory_order_acquire);
    const std::size_t queued = playout_.queued();
    if (queued < hold_back_samples() && !done) return;
    started_ = true;
    refilling_ = false;
    if (playout_.mix_into(stereo_out, frames, volume_.load(std::memory_order_relaxed)) > 0) {
        track_->sounded.store(true, std::memory_order_release);  // set before the decode thread began
    }
    if (queued > 0 && playout_.queued() == 0) {
        last_heard_by_.store(mixer_.heard_by().time_since_epoch().count(), std::memory_order_release);
    }
}

}  // namespace kmr::audio
