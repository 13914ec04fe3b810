// outcome_reporter.h: delivers each Play's outcome through the
// OutcomeCallback, in order, on a thread of its own (so the render thread
// only ever sets a flag, and no engine thread waits on the receiver).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_handle.h"

namespace kmr::audio {

// One started Play as the reporter follows it.
struct PlayTrack {
    std::atomic<bool> sounded{false};  // set by the render thread
};

class OutcomeReporter {
public:
    explicit OutcomeReporter(OutcomeCallback on_outcome);
    ~OutcomeReporter();  // delivers what is queued, then joins its thread
    OutcomeReporter(const OutcomeReporter&) = delete;
    OutcomeReporter& operator=(const OutcomeReporter&) = delete;

    // Audio thread: a Play that failed before it could sound. Returns once
    // the outcome has been delivered, so it comes before anything the audio
    // thread does next.
    void failed(std::string reason);
    // Audio thread: follow a started Play; Playing is reported once its
    // track has sounded.
    std::shared_ptr<PlayTrack> watch();
    // Decode thread: the Play's stream ended or broke (reason empty), or
    // its output device was lost (reason: the device's description).
    void ended(const std::shared_ptr<PlayTrack>& track, std::string reason);
    // Audio thread: the Play was stopped or replaced; nothing more follows.
    // Returns once its outcomes have been delivered.
    void release(const std::shared_ptr<PlayTrack>& track);

private:
    enum class Kind { Failed, Ended, Released };
    struct Event {
        Kind kind;
        std::shared_ptr<PlayTrack> track;
        std::string reason;
    };

    void run();  // reporter thread
    std::uint64_t push(Event event);  // returns the event's number
    void push_and_wait(Event event);  // returns once it is delivered
    // Moves the Playing of every sounded track in `awaiting_` (or just of
    // `only`) to `ready`, dropping them from `awaiting_`.
    void collect_sounded(std::vector<PlayOutcome>& ready, const PlayTrack* only);

    // Immutable after construction.
    OutcomeCallback on_outcome_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable delivered_;
    // guarded by `mutex_`
    std::deque<Event> events_;
    std::uint64_t pushed_count_ = 0;
    std::uint64_t delivered_count_ = 0;  // events whose outcomes were delivered
    std::vector<std::shared_ptr<PlayTrack>> awaiting_;  // not yet sounded
    bool closing_ = false;

    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace kmr::audio
