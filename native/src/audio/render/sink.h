// render/: the render stage. In: decoded samples, pushed by each sink's
// decode thread into its ring. Out: the mixed block an output asks for on its
// render thread (Mixer), at each sink's volume, with a record of what every
// rendered frame came from so that a rewind can be mixed again (Playout,
// RenderLog).
//
// sink.h: one mixing input of the output stream, with a volume, a stop, and
// the decoder appended to it as its source.
//
// Threads: the audio thread creates, controls and releases a sink. The sink
// runs its own decode thread, which pulls the decoder (and through it the
// network) and fills a bounded sample ring. The render side only copies
// from that ring in mix_into: it never blocks, locks, allocates or waits on
// the network. Volume and stop act at the render step; the ring keeps what
// was mixed, so that an output can mix again what its device still queues
// and a change is heard at once however much is buffered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/result.h"
#include "render/mixer.h"
#include "decode/mp3_decoder.h"
#include "outcome_reporter.h"
#include "render/playout.h"

namespace kmr::audio {

class Sink final : public MixInput {
public:
    // About 650 ms at 44.1 kHz: the decode thread tops it up a few times a
    // second and it never runs low. With what it keeps for a rewind, it
    // fills a ring of 2^17 samples at 48 kHz.
    static constexpr std::size_t kRingSamples = 28672 * 2;
    // The decode thread sleeps until the ring is down to this much: more
    // than the render side takes at once (a request of the sound server's),
    // with room for a loaded machine.
    static constexpr double kTopUpSeconds = 0.25;
    // Sound starts once this much is queued (or the source has ended).
    static constexpr double kPrebufferSeconds = 0.05;
    // Once the device has run dry while the source is late, sound goes on
    // only when this much is queued again: a stream that trickles in is
    // heard with one longer gap rather than many short ones.
    static constexpr double kRefillSeconds = 0.1;

    // Audio thread: a new sink on `mixer` at `device_rate`, volume 1.0, not
    // paused. Fails only when every mixer slot is taken.
    static Expected<std::unique_ptr<Sink>> attach_to(Mixer& mixer, long device_rate);

    // Audio thread: stops the sink and takes it off the mixer.
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Audio thread.
    void set_volume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

    // Audio thread: silences the sink at once and discards its source; the
    // source's transfer is abandoned even if the network is stalled.
    void stop();

    // Audio thread: `decoder` becomes the sink's one source and decoding
    // starts at once. `transfer` abandons its HTTP transfer. `track` is
    // marked when the first samples reach the device; `on_end` runs on the
    // decode thread once the stream has ended or broken and its last
    // samples have been heard (reason empty), or once the output's device has
    // been lost (reason: the device's description).
    using EndCallback = std::function<void(const std::string& reason)>;
    void append(std::unique_ptr<Mp3Decoder> decoder, std::stop_source transfer, std::shared_ptr<PlayTrack> track,
                EndCallback on_end);

    // Any thread: true once the first samples are queued (the prebuffer is
    // full, or the source ended before filling it).
    bool primed() const {
        return playout_.queued() >= prebuffer_samples_ || source_done_.load(std::memory_order_acquire);
    }

    // Any thread: when the render side will have taken all the ring
    // queues now, at the device's pace.
    Mixer::Clock::time_point ring_dry_at() const noexcept;

    // Render side (see MixInput).
    void mix_into(float* stereo_out, std::size_t frames) noexcept override;
    std::size_t ready_frames() const noexcept override;
    void rewind(std::size_t frames) noexcept override;
    // Until placed, nothing can start the sink behind what the device
    // already queues.
    void place() noexcept override { placed_ = true; }
    void ran_dry() noexcept override;

private:
    Sink(Mixer& mixer, long device_rate);
    // Decode thread. Each returns false once the sink is stopped or the
    // device is lost, when nothing more will play.
    void decode_loop();
    bool fill_until_source_ends();
    bool drain();
    bool push_all(std::span<const float> samples);
    // Waits until the render side has drained the ring to `samples`, at the
    // device's pace.
    bool wait_until_drained_to(std::size_t samples);
    bool wait_until(Mixer::Clock::time_point when);
    // Any thread: how long the device takes to play `samples`.
    std::chrono::microseconds play_time(std::size_t samples) const noexcept;
    std::size_t hold_back_samples() const noexcept;

    // Immutable after construction.
    Mixer& mixer_;
    const long device_rate_;
    const std::size_t prebuffer_samples_;
    const std::size_t refill_samples_;
    const std::size_t top_up_samples_;

    // Immutable once append() has started the decode thread.
    std::unique_ptr<Mp3Decoder> decoder_;  // used by the decode thread only
    std::stop_source transfer_;
    std::shared_ptr<PlayTrack> track_;
    EndCallback on_end_;

    Playout playout_;                       // decode thread -> render thread
    std::atomic<float> volume_{1.0f};       // audio thread -> render thread
    std::atomic<bool> stopped_{false};      // audio thread -> decode, render
    std::atomic<bool> source_done_{false};  // decode thread -> render thread
    // Render side -> decode thread: when the render that last emptied the
    // ring will have been heard.
    std::atomic<Mixer::Clock::rep> last_heard_by_{0};

    // The decode thread waits on these while the ring is full or draining;
    // stop() wakes it. The render thread never touches them.
    std::mutex wait_mutex_;
    std::condition_variable wake_;

    // Render side only.
    bool placed_ = false;
    bool started_ = false;
    bool refilling_ = false;  // ran dry: holds back until refill_samples_ are queued

    std::thread decode_thread_;  // audio thread only
};

}  // namespace kmr::audio
