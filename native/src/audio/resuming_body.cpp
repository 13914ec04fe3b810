// resuming_body.cpp: the network thread that keeps the lead filled and
// resumes the stream after a break, and the reads that drain the lead.
#include "resuming_body.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/diagnostics.h"
#include "overlap_search.h"

namespace kmr::audio {

namespace {

using Clock = std::chrono::steady_clock;

// One network read: the size of libcurl's largest write.
constexpr std::size_t kChunkBytes = 16 * 1024;
// The last bytes received that are kept: the signature and, before it,
// bytes that must match too where the new response holds them.
constexpr std::size_t kReceivedBytes = 16 * 1024;
// Between attempts whose connection failed (the network still down).
constexpr auto kRetryPause = std::chrono::milliseconds(100);

constexpr const char* kGivenUpPrefix = "[KMR] Stream resume given up: ";

}  // namespace

ResumingBody::ResumingBody(std::string url, HttpResponse first, std::stop_source transfer,
                           std::function<bool()> abandon_check)
    : url_(std::move(url)),
      content_type_(std::move(first.content_type)),
      transfer_(std::move(transfer)),
      lead_(kLeadBytes),
      abandon_check_(std::move(abandon_check)),
      body_(std::move(first.body)) {
    // Goes through abandon_requested() rather than a copy of the check, so a later
    // set_abandon_check() also reaches a transfer already running.
    body_->set_abandon_check([this] { return abandon_requested(); });
    // remember() trims above twice kReceivedBytes, so one more network chunk on top fits without
    // reallocating.
    received_.reserve(2 * kReceivedBytes + kChunkBytes);
    // Taking the mutex, even for nothing, keeps the stop from falling between a waiter's test of
    // its condition and its sleep, where the notification would be lost.
    wake_on_stop_.emplace(transfer_.get_token(), [this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });
    thread_ = std::thread([this] { fetch(); });
}

// The stop comes first: the network thread may be waiting for room in a full lead that nobody
// drains any more, and the join would then never return.
ResumingBody::~ResumingBody() {
    transfer_.request_stop();
    thread_.join();
}

IoResult<std::size_t> ResumingBody::read(std::span<std::byte> dest) {
    if (dest.empty()) return std::size_t{0};
    std::unique_lock lock(mutex_);
    for (;;) {
        if (lead_size_ > 0) {
            const std::size_t n = std::min(dest.size(), lead_size_);
            // The copy is split where the ring wraps: with lead_start_ at 130000 and n at 4000,
            // 1072 bytes come from the end and 2928 from the front, and lead_start_ becomes 2928.
            const std::size_t first = std::min(n, kLeadBytes - lead_start_);
            std::memcpy(dest.data(), lead_.data() + lead_start_, first);
            std::memcpy(dest.data() + first, lead_.data(), n - first);
            lead_start_ = (lead_start_ + n) % kLeadBytes;
            lead_size_ -= n;
            lock.unlock();
            changed_.notify_all();
            return n;
        }
        // Tested only once the lead is empty, so held bytes are delivered before the end; later
        // reads get the same answer again.
        if (phase_ == Phase::Ended) return end_;
        if (phase_ == Phase::Resuming) {
            // Nothing more is held: the stream could only go on after a gap.
            phase_ = Phase::GivenUp;
            // request_stop() runs the wake_on_stop_ callback on this thread, and that locks
            // mutex_: still holding it here would deadlock. The loop then waits for the network
            // thread to call end().
            lock.unlock();
            print_err(std::string(kGivenUpPrefix) + "what was held ran out before the stream could go on");
            transfer_.request_stop();
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
}

void ResumingBody::set_abandon_check(std::function<bool()> check) {
    std::lock_guard lock(mutex_);
    abandon_check_ = std::move(check);
}

// The check runs on a copy outside the lock, so a slow one does not hold up read().
bool ResumingBody::abandon_requested() {
    std::function<bool()> check;
    {
        std::lock_guard lock(mutex_);
        check = abandon_check_;
    }
    return check && check();
}

void ResumingBody::fetch() {
    std::vector<std::byte> chunk(kChunkBytes);
    for (;;) {
        // Waiting for room before reading leaves the station's bytes in the network while the lead
        // is full. Only this thread adds to the lead, so the room found can only grow and the
        // chunk fits at once.
        const std::size_t room = wait_for_room();
        if (room == 0) return end(IoError{IoError::Kind::Interrupted, "transfer abandoned"});
        IoResult<std::size_t> got = body_->read(std::span(chunk).first(std::min(room, chunk.size())));
        if (got.has_value() && got.value() > 0) {
            const auto bytes = std::span<const std::byte>(chunk).first(got.value());
            remember(bytes);
            hold(bytes);
            continue;
        }
        // On success body_ is the new response and the loop reads on from it; otherwise the reader
        // gets the result that broke the old one.
        if (!resume(got)) return end(std::move(got));
    }
}

std::size_t ResumingBody::wait_for_room() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return transfer_.stop_requested() || lead_size_ < kLeadBytes; });
    return transfer_.stop_requested() ? 0 : kLeadBytes - lead_size_;
}

// Loops because the rest of a resumed response may be larger than the free room; a network chunk
// goes in with one pass.
bool ResumingBody::hold(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const std::size_t room = wait_for_room();
        if (room == 0) return false;
        {
            std::lock_guard lock(mutex_);
            const std::size_t n = std::min(bytes.size(), room);
            // The first free byte: a start of 100000 with 40000 held gives 140000, which wraps to
            // 8928.
            const std::size_t at = (lead_start_ + lead_size_) % kLeadBytes;
            const std::size_t first = std::min(n, kLeadBytes - at);
            std::memcpy(lead_.data() + at, bytes.data(), first);
            std::memcpy(lead_.data(), bytes.data() + first, n - first);
            lead_size_ += n;
            bytes = bytes.subspan(n);
        }
        changed_.notify_all();
    }
    return true;
}

void ResumingBody::remember(std::span<const std::byte> bytes) {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    // Letting the buffer reach twice the size before cutting it back saves moving the kept bytes
    // on every read.
    if (received_.size() > 2 * kReceivedBytes) {
        received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(kReceivedBytes));
    }
}

bool ResumingBody::resume(const IoResult<std::size_t>& broke) {
    // A stop, or a newer command the transfer gave way to, is not a break.
    if (transfer_.stop_requested()) return false;
    if (!broke.has_value() && broke.error().kind == IoError::Kind::Interrupted) return false;
    // Shorter than a signature: no stream at all (an error page, say), and
    // nothing to find again.
    if (received_.size() < kSignatureBytes) return false;
    const auto broken_at = Clock::now();
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Resuming;
    }
    // A reader already asleep on an empty lead must see the new phase, so that it gives the resume
    // up instead of sleeping on.
    changed_.notify_all();
    while (!transfer_.stop_requested()) {
        auto answer = http_get(url_, {transfer_.get_token(), [this] { return abandon_requested(); }});
        if (!answer) {
            // A nonzero status means a server replied, so asking again is left to failures without
            // one.
            if (answer.error().status != 0) {
                give_up("the station answered: " + answer.error().message);
                return false;
            }
            if (!pause_before_retry()) return false;
            continue;
        }
        const std::optional<std::size_t> skipped = try_resume(std::move(answer).value());
        if (!skipped) return false;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - broken_at);
        print_out("[KMR] Stream resumed after " + std::to_string(waited.count()) + " ms (" +
                  std::to_string(*skipped) + " bytes skipped)");
        return true;
    }
    return false;
}

std::optional<std::size_t> ResumingBody::try_resume(HttpResponse answer) {
    if (answer.status != 200) {
        give_up("the station answered with status " + std::to_string(answer.status));
        return std::nullopt;
    }
    if (answer.content_type != content_type_) {
        give_up("the station answered with another content type (" + answer.content_type.value_or("none") + ")");
        return std::nullopt;
    }
    std::vector<std::byte> fresh(kSearchBytes);
    std::size_t filled = 0;
    for (;;) {
        IoResult<std::size_t> got = answer.body->read(std::span(fresh).subspan(filled));
        if (!got.has_value() || got.value() == 0) {
            give_up("the new response ended before it could be matched" +
                    (got.has_value() ? std::string() : " (" + got.error().message + ")"));
            return std::nullopt;
        }
        filled += got.value();
        // Searches from the start of the response each time, since a match may straddle two reads.
        const ResumePoint point = find_resume_point(received_, std::span(fresh).first(filled));
        switch (point.kind) {
        case ResumePoint::Kind::NeedMore:
            continue;
        case ResumePoint::Kind::Absent:
            give_up("the new response does not hold the last bytes received");
            return std::nullopt;
        case ResumePoint::Kind::Ambiguous:
            give_up("the last bytes received occur more than once in the new response");
            return std::nullopt;
        case ResumePoint::Kind::Found:
            break;
        }
        {
            std::lock_guard lock(mutex_);
            // read() may have run out of bytes during the search; going back to Streaming would
            // undo its decision.
            if (phase_ != Phase::Resuming) return std::nullopt;  // given up meanwhile
            // Must precede hold(), which may wait for the reader to make room: a reader emptying
            // the lead while still in Resuming would give up a stream already found again.
            phase_ = Phase::Streaming;
        }
        // Bytes before point.next were received earlier: with 20000 filled and next at 18000, only
        // the last 2000 go on to the decoder.
        const auto rest = std::span<const std::byte>(fresh).subspan(point.next, filled - point.next);
        remember(rest);
        if (!hold(rest)) return std::nullopt;
        body_ = std::move(answer.body);
        return point.next;
    }
}

// The condition is tested again at each wake, so a reader draining the lead does not cut the pause
// short.
bool ResumingBody::pause_before_retry() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, kRetryPause, [this] { return transfer_.stop_requested(); });
}

void ResumingBody::give_up(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        // The reader may have given up first and written its own reason; a second one is dropped.
        if (phase_ != Phase::Resuming) return;
        phase_ = Phase::GivenUp;
    }
    print_err(kGivenUpPrefix + reason);
}

// Phase and answer change under one lock, so a reader that sees Ended finds the matching result.
void ResumingBody::end(IoResult<std::size_t> last) {
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Ended;
        end_ = std::move(last);
    }
    changed_.notify_all();
}

}  // namespace kmr::audio
