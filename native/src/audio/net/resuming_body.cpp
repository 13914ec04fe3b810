// resuming_body.cpp: the network thread that keeps the lead filled, sees a
// break, and resumes the stream over the first new connection that carries
// it on; and the reads that drain the lead.
#include "net/resuming_body.h"

#include <algorithm>
#include <cstring>

#include "common/diagnostics.h"

namespace kmr::audio {

namespace {

// The last bytes received that are kept: the signature and, before it,
// bytes that must match too where the new response holds them.
constexpr std::size_t kReceivedBytes = 16 * 1024;
// A healthy stream's silences stay well within this many times the longest
// one it has shown; and no limit is shorter than the floor, below which a
// busy network's hiccups would be taken for breaks.
constexpr int kStallFactor = 4;
constexpr auto kShortestStall = std::chrono::milliseconds(400);
// After an attempt that failed (refused, a passing 502/503/504, a break),
// when no other is under way.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// How many attempts may hang at once.
constexpr std::size_t kMostAttempts = 8;

// Once the lead has run dry, a resume is given up this long before the
// reader's output would run dry: a request of the sound server's and time
// to decode, so that a stream given up still ends as it would have ended
// with nothing more held, its last samples played in one piece.
constexpr auto kRequeueMargin = std::chrono::milliseconds(250);

constexpr const char* kGivenUpPrefix = "[KMR] Stream resume given up: ";

bool transient(const HttpError& failure) {
    return failure.status == 0 || failure.status == 502 || failure.status == 503 || failure.status == 504;
}

IoError interrupted() { return {IoError::Kind::Interrupted, "transfer abandoned"}; }

}  // namespace

ResumingBody::ResumingBody(std::string url, HttpResponse first, std::stop_source transfer,
                           std::function<bool()> abandon_check)
    : url_(std::move(url)),
      content_type_(std::move(first.content_type)),
      transfer_(std::move(transfer)),
      lead_(kLeadBytes),
      abandon_check_(std::move(abandon_check)) {
    HttpBody::Link link = first.body ? first.body->release_link() : HttpBody::Link{};
    first.body.reset();
    session_ = std::move(link.session);
    current_ = std::move(link.transfer);
    if (current_) length_ = current_->length();
    received_.reserve(2 * kReceivedBytes + kSearchBytes);
    last_arrival_ = quiet_since_ = Clock::now();
    wake_on_stop_.emplace(transfer_.get_token(), [this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
        if (session_) session_->wake();
    });
    thread_ = std::thread([this] { fetch(); });
}

ResumingBody::~ResumingBody() {
    transfer_.request_stop();
    thread_.join();
}

IoResult<std::size_t> ResumingBody::read(std::span<std::byte> dest) {
    if (dest.empty()) return std::size_t{0};
    std::unique_lock lock(mutex_);
    for (;;) {
        if (transfer_.stop_requested()) return interrupted();
        if (lead_size_ > 0) {
            const std::size_t n = std::min(dest.size(), lead_size_);
            const std::size_t first = std::min(n, kLeadBytes - lead_start_);
            std::memcpy(dest.data(), lead_.data() + lead_start_, first);
            std::memcpy(dest.data() + first, lead_.data(), n - first);
            lead_start_ = (lead_start_ + n) % kLeadBytes;
            lead_size_ -= n;
            const bool wake = std::exchange(waiting_for_room_, false);
            lock.unlock();
            if (wake && session_) session_->wake();
            return n;
        }
        if (phase_ == Phase::Ended) return end_;
        if (phase_ == Phase::Resuming) {
            const Clock::time_point last_chance = held_until_ ? held_until_() - kRequeueMargin : Clock::now();
            if (Clock::now() < last_chance) {
                changed_.wait_until(lock, last_chance);
                continue;
            }
            // Nothing more is held: the stream could only go on after a gap.
            lock.unlock();
            give_up("what was held ran out before the stream could go on");
            if (session_) session_->wake();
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

void ResumingBody::set_held_until(std::function<Clock::time_point()> until) {
    std::lock_guard lock(mutex_);
    held_until_ = std::move(until);
}

bool ResumingBody::abandon_requested() {
    std::function<bool()> check;
    {
        std::lock_guard lock(mutex_);
        check = abandon_check_;
    }
    return check && check();
}

void ResumingBody::fetch() {
    if (!session_ || !current_) return end(IoError{IoError::Kind::Other, "the response has no transfer to read"});
    for (;;) {
        if (transfer_.stop_requested()) return end(interrupted());
        if (!step()) return;
        if (Status ran = session_->run_until(next_deadline()); !ran) {
            return end(IoError{IoError::Kind::Other, ran.error().message});
        }
    }
}

bool ResumingBody::step() {
    if (std::optional<std::string> why = abandoned()) {
        end(IoError{IoError::Kind::Interrupted, *why});
        return false;
    }
    Phase phase;
    {
        std::lock_guard lock(mutex_);
        phase = phase_;
    }
    if (phase == Phase::GivenUp) {  // the reader ran out of what was held
        attempts_.clear();
        current_.reset();
        end(std::move(broke_));
        return false;
    }
    feed_lead();
    if (current_ && !take_from_current()) return false;
    if (phase != Phase::Resuming) {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Resuming) return true;
    }

    launch_attempts();
    for (std::size_t i = 0; i < attempts_.size();) {
        std::size_t skipped = 0;
        std::string reason;
        switch (advance(attempts_[i], skipped, reason)) {
        case Verdict::Pending:
            ++i;
            break;
        case Verdict::Failed:
            attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(i));
            if (attempts_.empty()) retry_at_ = Clock::now() + kRetryPause;
            break;
        case Verdict::Won:
            won(attempts_[i], skipped);
            return true;
        case Verdict::GiveUp:
            give_up(reason);
            attempts_.clear();
            current_.reset();
            end(std::move(broke_));
            return false;
        }
    }
    if (attempts_.empty() && !current_) launch_attempts();
    return true;
}

bool ResumingBody::take_from_current() {
    HttpTransfer& transfer = *current_;
    const std::span<const std::byte> got = transfer.received();
    if (!got.empty() && backlog_.empty()) {
        const Clock::time_point arrived = transfer.last_arrival();
        if (arrived > last_arrival_) {
            longest_gap_ = std::max(longest_gap_, arrived - std::max(quiet_since_, last_arrival_));
            last_arrival_ = quiet_since_ = arrived;
        }
        const std::size_t held = hold(got);
        if (held > 0) {
            remember(got.first(held));
            transfer.take(held);
        }
        bool went_on = false;
        {
            std::lock_guard lock(mutex_);
            if (held > 0 && phase_ == Phase::Resuming) {
                // The silent connection went on by itself before any new one could.
                phase_ = Phase::Streaming;
                went_on = true;
            }
        }
        if (went_on) {
            attempts_.clear();
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - broken_at_);
            print_out("[KMR] Stream resumed after " + std::to_string(waited.count()) + " ms (0 bytes skipped)");
        }
        if (transfer.stage() != HttpTransfer::Stage::Finished || !transfer.received().empty()) return true;
    }
    if (transfer.stage() == HttpTransfer::Stage::Finished && transfer.received().empty()) {
        if (!backlog_.empty()) return true;  // what came before is held first
        const std::optional<HttpError>& failure = transfer.failure();
        IoResult<std::size_t> broke = std::size_t{0};
        if (failure) broke = IoError{IoError::Kind::Other, failure->message};
        current_.reset();
        Phase phase;
        {
            std::lock_guard lock(mutex_);
            phase = phase_;
        }
        if (phase == Phase::Resuming) return true;  // the silent connection gave out; the attempts go on
        // A body with a length is a file, not a live stream: its end (or
        // its break) is the end.
        if (length_) {
            end(std::move(broke));
            return false;
        }
        return break_stream(std::move(broke));
    }
    bool ready = false;
    {
        std::lock_guard lock(mutex_);
        ready = phase_ == Phase::Streaming && !waiting_for_room_ && lead_size_ < kLeadBytes;
    }
    if (!ready) {
        quiet_since_ = Clock::now();  // held back by the lead: not the network's silence
        return true;
    }
    if (!length_ && transfer.stage() == HttpTransfer::Stage::Receiving && backlog_.empty() &&
        Clock::now() - quiet_since_ >= stall_limit()) {
        if (received_.size() < kSignatureBytes) return break_stream(stalled_for_good());
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_arrival_);
        return break_stream(IoError{IoError::Kind::TimedOut, "no data received for " + std::to_string(silent.count()) + " ms"});
    }
    return true;
}

bool ResumingBody::break_stream(IoResult<std::size_t> broke) {
    // A stop, or a newer command the transfer gave way to, is not a break.
    // Shorter than a signature: no stream at all (an error page, say), and
    // nothing to find again.
    if (transfer_.stop_requested() || received_.size() < kSignatureBytes) {
        current_.reset();
        end(std::move(broke));
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Resuming;
    }
    changed_.notify_all();
    broke_ = std::move(broke);
    broken_at_ = Clock::now();
    old_last_arrival_ = last_arrival_;
    pace_ = stream_pace(received_);
    retry_at_.reset();
    launch_attempts();
    return true;
}

void ResumingBody::launch_attempts() {
    const auto now = Clock::now();
    const bool due = attempts_.empty() ? !retry_at_ || now >= *retry_at_
                                       : now - last_launch_ >= kAttemptEvery && attempts_.size() < kMostAttempts;
    if (!due) return;
    auto started = session_->start(url_);
    if (!started) return;  // tried again at the next round
    Attempt attempt;
    attempt.transfer = std::move(started).value();
    attempts_.push_back(std::move(attempt));
    last_launch_ = now;
    retry_at_.reset();
}

ResumingBody::Verdict ResumingBody::advance(Attempt& attempt, std::size_t& skipped, std::string& reason) {
    HttpTransfer& transfer = *attempt.transfer;
    if (transfer.status() == 0) {
        if (transfer.stage() != HttpTransfer::Stage::Finished) return Verdict::Pending;
        const HttpError failure = transfer.failure().value_or(HttpError{{"the server sent no HTTP response"}});
        if (transient(failure)) return Verdict::Failed;
        reason = "the station answered: " + failure.message;
        return Verdict::GiveUp;
    }
    if (!attempt.answered) {
        if (transfer.status() != 200) {
            reason = "the station answered with status " + std::to_string(transfer.status());
            return Verdict::GiveUp;
        }
        if (!same_media_type(transfer.content_type(), content_type_)) {
            reason = "the station answered with another content type (" + transfer.content_type().value_or("none") + ")";
            return Verdict::GiveUp;
        }
        attempt.answered = true;
    }

    const std::span<const std::byte> got = transfer.received();
    const std::size_t n = std::min(got.size(), kSearchBytes - attempt.fresh.size());
    attempt.fresh.insert(attempt.fresh.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
    transfer.take(n);
    const bool ended = transfer.stage() == HttpTransfer::Stage::Finished && transfer.received().empty();
    const bool complete = attempt.fresh.size() >= kSearchBytes;

    std::optional<ResumeEstimate> expected;
    if (pace_) {
        // The new response holds the station's stream up to its live edge
        // when its latest bytes arrived; the byte after the last one
        // received lies as far before that edge as the station has sent
        // since that byte arrived.
        const Clock::time_point arrived = transfer.last_arrival();
        const double elapsed = std::chrono::duration<double>(arrived - old_last_arrival_).count();
        const double predicted = static_cast<double>(attempt.fresh.size()) - pace_->bytes_per_second * elapsed;
        if (n > 0 && attempt.predicted && arrived > attempt.last_arrival) {
            // Bytes that came no faster than the stream's rate, and moved the
            // prediction by less than a frame: the burst is in.
            const double since = std::chrono::duration<double>(arrived - attempt.last_arrival).count();
            const bool paced = static_cast<double>(n) <= 2 * pace_->bytes_per_second * since;
            const bool steady = predicted - *attempt.predicted < static_cast<double>(pace_->frame_bytes);
            attempt.settled = attempt.settled || (paced && steady);
        }
        if (n > 0) {
            attempt.predicted = predicted;
            attempt.last_arrival = arrived;
        }
        if (!attempt.settled && !ended && !complete) return Verdict::Pending;
        if (attempt.predicted) expected = ResumeEstimate{*attempt.predicted, pace_->frame_bytes, pace_->bytes_per_second};
    }

    const ResumePoint point = find_resume_point(received_, attempt.fresh, expected);
    switch (point.kind) {
    case ResumePoint::Kind::Found:
        skipped = point.next;
        return Verdict::Won;
    case ResumePoint::Kind::NeedMore:
        // Ended before it could be matched: a break again, so try anew.
        return ended ? Verdict::Failed : Verdict::Pending;
    case ResumePoint::Kind::Absent:
        reason = "the new response does not hold the last bytes received";
        return Verdict::GiveUp;
    case ResumePoint::Kind::Ambiguous:
        reason = "the last bytes received occur more than once in the new response, a frame or more from where the time places the break";
        return Verdict::GiveUp;
    }
    return Verdict::Pending;
}

void ResumingBody::won(Attempt& attempt, std::size_t skipped) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Resuming) return;  // given up meanwhile
        phase_ = Phase::Streaming;
    }
    const auto rest = std::span<const std::byte>(attempt.fresh).subspan(skipped);
    remember(rest);
    backlog_.insert(backlog_.end(), rest.begin(), rest.end());
    current_ = std::move(attempt.transfer);
    attempts_.clear();  // the others, still trying, are closed
    last_arrival_ = quiet_since_ = std::max(current_->last_arrival(), old_last_arrival_);
    feed_lead();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - broken_at_);
    print_out("[KMR] Stream resumed after " + std::to_string(waited.count()) + " ms (" + std::to_string(skipped) +
              " bytes skipped)");
}

std::optional<std::string> ResumingBody::abandoned() {
    return give_way_.why(abandon_requested(), Clock::now() - quiet_since_);
}

std::optional<ResumingBody::Clock::time_point> ResumingBody::next_deadline() const {
    std::optional<Clock::time_point> until;
    const auto sooner = [&until](Clock::time_point at) { until = until ? std::min(*until, at) : at; };
    bool resuming = false;
    bool room = false;
    bool ready = false;
    bool checking = false;
    {
        std::lock_guard lock(mutex_);
        resuming = phase_ == Phase::Resuming;
        room = !waiting_for_room_ && lead_size_ < kLeadBytes;
        ready = phase_ == Phase::Streaming && room;
        checking = static_cast<bool>(abandon_check_);
    }
    // Bytes already in an inbox (handed over when a take unpaused its
    // transfer) are taken without sleeping first.
    const auto now = Clock::now();
    if (room && current_ && !current_->received().empty()) sooner(now);
    for (const Attempt& attempt : attempts_) {
        if (!attempt.transfer->received().empty() && attempt.fresh.size() < kSearchBytes) sooner(now);
    }
    if (ready && !length_ && current_ && backlog_.empty()) sooner(quiet_since_ + stall_limit());
    if (resuming) {
        if (attempts_.empty()) sooner(retry_at_.value_or(now));
        else if (attempts_.size() < kMostAttempts) sooner(last_launch_ + kAttemptEvery);
    }
    if (checking) sooner(now + GiveWayRule::kCheckEvery);
    return until;
}

ResumingBody::Clock::duration ResumingBody::stall_limit() const {
    // Before the stream has begun there is nothing to resume from: a server
    // slow to start is waited for as long as a blocking read would.
    if (received_.size() < kSignatureBytes) return std::chrono::seconds(kStallSeconds);
    const Clock::duration limit = kStallFactor * longest_gap_;
    return std::clamp<Clock::duration>(limit, kShortestStall, kLongestStall);
}

std::size_t ResumingBody::hold(std::span<const std::byte> bytes) {
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        n = std::min(bytes.size(), kLeadBytes - lead_size_);
        const std::size_t at = (lead_start_ + lead_size_) % kLeadBytes;
        const std::size_t first = std::min(n, kLeadBytes - at);
        std::memcpy(lead_.data() + at, bytes.data(), first);
        std::memcpy(lead_.data(), bytes.data() + first, n - first);
        lead_size_ += n;
        if (n < bytes.size()) waiting_for_room_ = true;
    }
    if (n > 0) changed_.notify_all();
    return n;
}

void ResumingBody::feed_lead() {
    if (backlog_.empty()) return;
    const std::size_t n = hold(backlog_);
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(n));
}

void ResumingBody::remember(std::span<const std::byte> bytes) {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    if (received_.size() > 2 * kReceivedBytes) {
        received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(kReceivedBytes));
    }
}

void ResumingBody::give_up(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Resuming) return;
        phase_ = Phase::GivenUp;
    }
    print_err(kGivenUpPrefix + reason);
}

void ResumingBody::end(IoResult<std::size_t> last) {
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Ended;
        end_ = std::move(last);
    }
    changed_.notify_all();
}

}  // namespace kmr::audio
