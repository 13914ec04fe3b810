// resuming_body.h: ResumingBody, the station's response body as the decoder
// reads it: a bounded lead of the station's bytes held in the engine ahead
// of the decoder, filled by a network thread of its own, which after a
// break (a failed or ended read, or a connection gone silent) requests the
// stream again and goes on from the byte after the last one received, while
// the lead plays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/overlap_search.h"

namespace kmr::audio {

class ResumingBody final : public HttpBody {
public:
    // The lead: enough for a station's burst to a new listener (Icecast's
    // default is 64 KiB, some 4 s at 128 kbps).
    static constexpr std::size_t kLeadBytes = 128 * 1024;
    // The longest silence of a connection that is not taken for a break;
    // shorter when the stream's own arrivals show it (see stall_limit()).
    static constexpr auto kLongestStall = std::chrono::milliseconds(1000);
    // While a resume is under way, a new connection is attempted this often
    // even if earlier ones still hang.
    static constexpr auto kAttemptEvery = std::chrono::milliseconds(1000);

    // Audio thread: takes over `first`, the response to a GET of `url` made
    // by http_get whose transfer `transfer` abandons, and starts its
    // network thread. A stop requested on `transfer` (by the sink, on Stop)
    // ends everything at once and is never taken for a break.
    // `abandon_check` as HttpBody::set_abandon_check.
    ResumingBody(std::string url, HttpResponse first, std::stop_source transfer,
                 std::function<bool()> abandon_check);
    // Any thread: abandons the transfer and joins the network thread, which
    // never waits on the network (see HttpSession) and so ends at once.
    ~ResumingBody() override;
    ResumingBody(const ResumingBody&) = delete;
    ResumingBody& operator=(const ResumingBody&) = delete;

    // The reading thread (the audio thread, then the sink's decode thread):
    // what the lead holds, else waits for it. Once the stream has ended
    // for good, its end as the last response gave it (0 or its failure);
    // once stopped, at once an interruption. Asked while a resume is under
    // way and the lead is empty, it waits while what was read before still
    // plays (see set_held_until), then gives the resume up: what was held
    // has run out, and what is left on the way to the device plays out.
    IoResult<std::size_t> read(std::span<std::byte> dest) override;
    // The reading thread: consulted by the network thread.
    void set_abandon_check(std::function<bool()> check) override;
    // The reading thread: `until` tells, on the reading thread, until when
    // what was read from the body so far keeps its reader's output going
    // (a sink: until its ring runs dry). Without it, not at all.
    void set_held_until(std::function<std::chrono::steady_clock::time_point()> until);

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Streaming, Resuming, GivenUp, Ended };

    // One new connection of a resume, and what it brought so far.
    struct Attempt {
        std::unique_ptr<HttpTransfer> transfer;
        std::vector<std::byte> fresh;      // the start of its body, up to kSearchBytes
        bool answered = false;             // its status and content type were accepted
        std::optional<double> predicted;   // where the time placed the splice at its last arrival
        Clock::time_point last_arrival{};
        bool settled = false;              // the station's burst is in
    };
    enum class Verdict { Pending, Failed, Won, GiveUp };

    // Network thread.
    void fetch();                       // the thread's whole life
    bool step();                        // one round of deciding; false once ended
    bool take_from_current();           // false once the current connection broke for good
    bool break_stream(IoResult<std::size_t> broke);  // false once ended
    void launch_attempts();
    Verdict advance(Attempt& attempt, std::size_t& skipped, std::string& reason);
    void won(Attempt& attempt, std::size_t skipped);
    std::optional<std::string> abandoned();  // why: a newer command, and a silent or slow server
    std::optional<Clock::time_point> next_deadline() const;
    Clock::duration stall_limit() const;
    // As much of `bytes` as the lead has room for; how many. When not all
    // fit, the reader's next read wakes the network thread for the rest.
    std::size_t hold(std::span<const std::byte> bytes);
    void feed_lead();                   // the backlog into the lead, as room allows
    void remember(std::span<const std::byte> bytes);  // into `received_`
    void end(IoResult<std::size_t> last);             // what the reader gets after the lead
    // Any thread.
    bool abandon_requested();
    void give_up(const std::string& reason);  // while resuming: writes the reason, once

    // Immutable after construction.
    const std::string url_;
    const std::optional<std::string> content_type_;
    std::stop_source transfer_;
    std::shared_ptr<HttpSession> session_;  // wake() from any thread

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the lead, the phase, or a stop
    // guarded by `mutex_`
    std::vector<std::byte> lead_;  // a ring of kLeadBytes
    std::size_t lead_start_ = 0;
    std::size_t lead_size_ = 0;
    bool waiting_for_room_ = false;  // the network thread holds bytes back until a read
    Phase phase_ = Phase::Streaming;
    IoResult<std::size_t> end_ = std::size_t{0};  // the reader's answer once Ended
    std::function<bool()> abandon_check_;
    std::function<Clock::time_point()> held_until_;

    // Network thread only (after construction).
    std::unique_ptr<HttpTransfer> current_;  // carries the stream (or went silent)
    std::optional<std::uint64_t> length_;    // the first response's length, if it gave one
    std::vector<std::byte> backlog_;         // received, not yet in the lead
    std::vector<std::byte> received_;        // the last bytes received, for the signature
    Clock::time_point last_arrival_;         // of the current connection's latest bytes
    Clock::time_point quiet_since_;          // silence counts from here (arrival, or room again)
    Clock::duration longest_gap_{};          // between arrivals, while ready for them
    GiveWayRule give_way_;
    // While resuming:
    std::vector<Attempt> attempts_;
    IoResult<std::size_t> broke_ = std::size_t{0};  // how the stream broke
    Clock::time_point broken_at_;
    Clock::time_point old_last_arrival_;            // the last byte received before the break
    std::optional<StreamPace> pace_;
    Clock::time_point last_launch_;
    std::optional<Clock::time_point> retry_at_;     // after a failed attempt, with none left

    // Last: wakes the reader and the network thread on a stop; then the
    // thread starts once the rest is built.
    std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;
    std::thread thread_;
};

}  // namespace kmr::audio
