// resuming_body.h: ResumingBody, the station's response body as the decoder
// reads it: a bounded lead of the station's bytes held in the engine ahead
// of the decoder, filled by a network thread of its own, which after a
// break requests the stream again and goes on from the byte after the last
// one received, while the lead plays.
#pragma once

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

#include "http_client.h"

namespace kmr::audio {

class ResumingBody final : public HttpBody {
public:
    // The lead: enough for a station's burst to a new listener (Icecast's
    // default is 64 KiB, some 4 s at 128 kbps).
    static constexpr std::size_t kLeadBytes = 128 * 1024;

    // Audio thread: takes over `first`, the response to a GET of `url`
    // whose transfer `transfer` abandons, and starts its network thread.
    // A stop requested on `transfer` (by the sink, on Stop) ends everything
    // at once and is never taken for a break. `abandon_check` as
    // HttpBody::set_abandon_check.
    ResumingBody(std::string url, HttpResponse first, std::stop_source transfer,
                 std::function<bool()> abandon_check);
    // Any thread: abandons the transfer and joins the network thread.
    ~ResumingBody() override;
    ResumingBody(const ResumingBody&) = delete;
    ResumingBody& operator=(const ResumingBody&) = delete;

    // The reading thread (the audio thread, then the sink's decode thread):
    // what the lead holds, else waits for it. Once the stream has ended
    // for good, its end as the last response gave it (0 or its failure).
    // Asked while a resume is under way and the lead is empty, it gives the
    // resume up: what was held has run out.
    IoResult<std::size_t> read(std::span<std::byte> dest) override;
    // The reading thread: consulted by the network thread's transfers.
    void set_abandon_check(std::function<bool()> check) override;

private:
    enum class Phase { Streaming, Resuming, GivenUp, Ended };

    // Network thread.
    void fetch();                 // the thread's whole life
    std::size_t wait_for_room();  // free bytes in the lead; 0 once stopped
    // After the body broke (`broke`: its end or failure): true once the
    // stream goes on from a new response, false when it ends.
    bool resume(const IoResult<std::size_t>& broke);
    // The bytes of `answer` skipped to go on; none once given up or stopped.
    std::optional<std::size_t> try_resume(HttpResponse answer);
    void remember(std::span<const std::byte> bytes);  // into `received_`
    bool hold(std::span<const std::byte> bytes);      // into the lead; false once stopped
    bool pause_before_retry();                        // false once stopped
    void give_up(const std::string& reason);          // writes the reason, once
    void end(IoResult<std::size_t> last);             // what the reader gets after the lead
    // Any thread.
    bool abandon_requested();

    // Immutable after construction.
    const std::string url_;
    const std::optional<std::string> content_type_;
    std::stop_source transfer_;

    std::mutex mutex_;
    std::condition_variable changed_;  // the lead, the phase, or a stop
    // guarded by `mutex_`
    std::vector<std::byte> lead_;  // a ring of kLeadBytes
    std::size_t lead_start_ = 0;
    std::size_t lead_size_ = 0;
    Phase phase_ = Phase::Streaming;
    IoResult<std::size_t> end_ = std::size_t{0};  // the reader's answer once Ended
    std::function<bool()> abandon_check_;

    // Network thread only (after construction).
    std::unique_ptr<HttpBody> body_;
    std::vector<std::byte> received_;  // the last bytes received, for the signature

    // Last: stops waits on `changed_`; then the thread starts once the rest is built.
    std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;
    std::thread thread_;
};

}  // namespace kmr::audio
