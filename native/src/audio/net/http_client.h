// net/: the network stage. In: a stream URL from the audio thread. Out: the
// response body as a forward-only byte stream (HttpStreamReader over a
// ResumingBody, which goes on at the byte where a broken connection
// stopped), buffered for the decoder (BufferedSource).
//
// http_client.h: HTTP GETs of a stream URL over libcurl. An HttpSession
// runs any number of transfers on the one thread that drives it, which
// sleeps until one of them has news or it is woken; http_get is the
// blocking GET built on it, with the response body read pull-style.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "net/byte_stream.h"
#include "common/result.h"

namespace kmr::audio {

// How long a blocking body read may wait without receiving a byte before it
// fails.
inline constexpr int kStallSeconds = 30;
// The failure of a read that waited that long.
inline IoError stalled_for_good() {
    return IoError{IoError::Kind::TimedOut, "no data received for " + std::to_string(kStallSeconds) + " seconds"};
}

// Why a GET brought no response, or why its body ended early: the client's
// description, and the status when the server answered with one of 400 or
// above (else 0: no answer at all, a refused or broken connection).
struct HttpError : Error {
    long status = 0;
};

class HttpSession;
using HttpClock = std::chrono::steady_clock;

// One GET on a session. Touched only by the thread driving its session.
// Never blocks; what it reports changes only inside HttpSession::run_until.
class HttpTransfer {
public:
    enum class Stage {
        Connecting,  // no final response yet
        Receiving,   // the final response's headers are in; its body arrives
        Finished,    // over: the body ended (`failure` empty) or failed
    };

    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    Stage stage() const { return stage_; }
    // Once past Connecting: the final response's status and Content-Type,
    // and the body's length when the response gave one.
    long status() const { return status_; }
    const std::optional<std::string>& content_type() const { return content_type_; }
    std::optional<std::uint64_t> length() const { return length_; }
    // Once Finished: why the transfer failed, or nothing when the body ended
    // cleanly (at its length, or when the server closed a body without one).
    const std::optional<HttpError>& failure() const { return failure_; }
    // When the latest header line or body bytes arrived (the epoch if none).
    HttpClock::time_point last_arrival() const { return last_arrival_; }

    // The body's bytes that have arrived and were not taken yet. While they
    // fill its inbox the transfer receives nothing more (the server is held
    // back, as a socket's window would).
    std::span<const std::byte> received() const;
    // Takes the first `count` bytes of received().
    void take(std::size_t count);

private:
    friend class HttpSession;
    struct Handles;
    HttpTransfer();

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    void headers_ended();
    void finished(int result);

    std::unique_ptr<Handles> handles_;
    Stage stage_ = Stage::Connecting;
    long status_ = 0;
    std::optional<std::string> content_type_;
    std::optional<std::uint64_t> length_;
    std::optional<HttpError> failure_;
    HttpClock::time_point last_arrival_{};
    std::unique_ptr<std::byte[]> inbox_;
    std::size_t inbox_start_ = 0;
    std::size_t inbox_end_ = 0;
    bool paused_ = false;
};

// Transfers driven together by one thread at a time. Destroying a transfer
// or the session never waits for the network: a name lookup still under way
// is left to finish on its own, and frees what it holds when it does.
class HttpSession {
public:
    using Clock = HttpClock;

    static Expected<std::shared_ptr<HttpSession>> create();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The driving thread: begins a GET of `url` and returns at once. Follows
    // up to 5 redirects over http and https only; a final status of 400 or
    // above ends the transfer with that status as its failure.
    Expected<std::unique_ptr<HttpTransfer>, HttpError> start(const std::string& url);
    // The driving thread: moves every transfer on, then sleeps until one of
    // them has news, `until` (if any) has passed, or wake() is called.
    Status run_until(std::optional<Clock::time_point> until);
    // Any thread: ends the current or the next sleep of run_until.
    void wake();

private:
    friend class HttpTransfer;
    struct Multi;
    HttpSession();
    void collect();

    std::shared_ptr<Multi> multi_;  // shared with each transfer, which must leave it first
};

// The body of a response; `read` blocks until data, end or failure.
class HttpBody : public ByteStream {
public:
    // Set while the body is read on the thread that made the request: when
    // it returns true and the network has been silent for a short while,
    // waiting is abandoned. Cleared (pass {}) before the body changes thread.
    virtual void set_abandon_check(std::function<bool()> check) = 0;

    // The session and transfer under the body, handed to a thread that
    // drives them itself; the body is of no further use. Empty for a body
    // that is not one transfer's.
    struct Link {
        std::shared_ptr<HttpSession> session;
        std::unique_ptr<HttpTransfer> transfer;
    };
    virtual Link release_link() { return {}; }
};

struct HttpResponse {
    long status = 0;
    std::optional<std::string> content_type;
    std::unique_ptr<HttpBody> body;
};

struct HttpRequestControl {
    std::stop_token stop;                  // abandons the transfer at once
    std::function<bool()> abandon_check;  // as HttpBody::set_abandon_check
};

// When a transfer read while an abandon check is set gives way to a newer
// command: once the server has been silent for longer than a working
// server takes to answer (so that a Stop sent right after a Play still
// finds the stream playing), or once the newer command has waited longer
// than a working server takes to send the start of its stream (a server
// that drips a few bytes a second never does). Kept by the reading thread.
class GiveWayRule {
public:
    // How often the check is consulted while it is set: only while a Play
    // waits for its stream to open, never while it plays.
    static constexpr auto kCheckEvery = std::chrono::milliseconds(100);

    // Why the transfer gives way now, when `superseded` (the check said a
    // newer command waits) and the network has been `silent` so long;
    // nothing while it goes on.
    std::optional<std::string> why(bool superseded, HttpClock::duration silent);

private:
    static constexpr auto kAfterSilence = std::chrono::seconds(1);
    static constexpr auto kTrickleAfter = std::chrono::seconds(5);
    std::optional<HttpClock::time_point> superseded_since_;  // a newer command waits since then
};

// Initialises libcurl (and the TLS library under it) once per process.
// Called on the thread that creates the engine, so that the TLS library's
// per-thread state belongs to a thread that ends normally; sessions call it
// too.
Status init_http_client();

// GETs `url` on a session of its own and waits for the final response's
// headers. Redirects and statuses as HttpSession::start. Returns the
// response, or why there is none.
Expected<HttpResponse, HttpError> http_get(const std::string& url, HttpRequestControl control);

// Whether two Content-Type values name the same media type: type and subtype
// compared without regard to case, parameters ignored.
bool same_media_type(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace kmr::audio
