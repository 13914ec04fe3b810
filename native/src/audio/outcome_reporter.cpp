// outcome_reporter.cpp: the reporter thread. It sleeps until an event comes,
// and polls the sounded flags briefly while a started Play has not sounded.
#include "outcome_reporter.h"

#include <algorithm>
#include <chrono>

namespace kmr::audio {

namespace {

// Turns queued events and sounded flags into outcomes, delivered one after another on a single
// thread. Callers append numbered events under the mutex and wake that thread; some then wait
// until the delivered count reaches their number. Each pass of the loop gathers outcomes under the
// lock, calls the receiver without it, publishes the count and sleeps. The receiver must not call
// failed() or release(), since they would wait for the very thread they run on.
constexpr auto kSoundedPoll = std::chrono::milliseconds(5);

}  // namespace

OutcomeReporter::OutcomeReporter(OutcomeCallback on_outcome)
    : on_outcome_(std::move(on_outcome)), thread_([this] { run(); }) {}

OutcomeReporter::~OutcomeReporter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void OutcomeReporter::failed(std::string reason) { push_and_wait({Kind::Failed, nullptr, std::move(reason)}); }

std::shared_ptr<PlayTrack> OutcomeReporter::watch() {
    auto track = std::make_shared<PlayTrack>();
    {
        std::lock_guard lock(mutex_);
        awaiting_.push_back(track);
    }
    changed_.notify_one();
    return track;
}

void OutcomeReporter::ended(const std::shared_ptr<PlayTrack>& track, std::string reason) {
    push({Kind::Ended, track, std::move(reason)});
}

void OutcomeReporter::release(const std::shared_ptr<PlayTrack>& track) { push_and_wait({Kind::Released, track, {}}); }

void OutcomeReporter::push_and_wait(Event event) {
    const std::uint64_t number = push(std::move(event));
    std::unique_lock lock(mutex_);
    // The count can jump by a whole batch, say from 2 to 5, so a waiter for 3 has to accept any
    // higher number.
    delivered_.wait(lock, [&] { return delivered_count_ >= number; });
}

std::uint64_t OutcomeReporter::push(Event event) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        number = ++pushed_count_;
    }
    changed_.notify_one();
    return number;
}

void OutcomeReporter::collect_sounded(std::vector<PlayOutcome>& ready, const PlayTrack* only) {
    std::erase_if(awaiting_, [&](const std::shared_ptr<PlayTrack>& track) {
        if (only != nullptr && track.get() != only) return false;
        if (track->sounded.load(std::memory_order_acquire)) {
            ready.push_back({PlayOutcome::State::Playing, {}});
            return true;
        }
        return only != nullptr;  // an ended or released track is no longer followed
    });
}

void OutcomeReporter::run() {
    std::vector<PlayOutcome> ready;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Decide under the lock, deliver after unlocking.
        collect_sounded(ready, nullptr);
        // The queue is emptied under the same lock, so this is the number of the last event taken.
        // If event 4 arrives while 3 is being delivered, the count becomes 3 and the waiter for 4
        // sleeps on.
        const std::uint64_t taken = pushed_count_;
        while (!events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            // Checked before the event's own outcome is added, so a track that sounded and ended
            // between two passes still reports Playing before Ended.
            if (event.track) collect_sounded(ready, event.track.get());
            if (event.kind == Kind::Failed) ready.push_back({PlayOutcome::State::Failed, std::move(event.reason)});
            if (event.kind == Kind::Ended) ready.push_back({PlayOutcome::State::Ended, std::move(event.reason)});
        }
        if (!ready.empty()) {
            lock.unlock();
            if (on_outcome_) {
                for (const PlayOutcome& outcome : ready) on_outcome_(outcome);
            }
            ready.clear();
            lock.lock();
        }
        if (delivered_count_ != taken) {
            delivered_count_ = taken;
            delivered_.notify_all();
        }
        const auto has_news = [&] { return !events_.empty() || closing_; };
        // Events pushed during delivery notified nobody, as this thread was not waiting, so the
        // queue is checked before sleeping.
        if (has_news()) {
            if (events_.empty()) return;  // closing, and everything delivered
            continue;
        }
        if (awaiting_.empty()) {
            // watch() wakes this wait too: a new track is then polled.
            changed_.wait(lock, [&] { return has_news() || !awaiting_.empty(); });
        } else {
            // Setting the sounded flag wakes no one, so the wait times out to look at the flags
            // again.
            changed_.wait_for(lock, kSoundedPoll, has_news);
        }
    }
}

}  // namespace kmr::audio
