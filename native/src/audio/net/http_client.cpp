// http_client.cpp: libcurl's multi interface driven on the caller's thread.
// Each transfer's write callback fills a small inbox and pauses the
// transfer while that is full, so nothing piles up between the network and
// whoever takes the bytes; the response's status and headers come from
// libcurl's own header API.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kmr::audio {

namespace {

using Clock = HttpSession::Clock;

constexpr auto kStallLimit = std::chrono::seconds(kStallSeconds);

// Room for two of libcurl's largest writes: one can always be taken in
// while the other waits to be taken out.
constexpr std::size_t kInboxBytes = 2 * CURL_MAX_WRITE_SIZE;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

std::optional<std::string> header_value(CURL* easy, const char* name) {
    struct curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
    return std::string(header->value);
}

std::string_view media_type(std::string_view value) {
    value = value.substr(0, value.find(';'));
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Status init_http_client() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) return Error{curl_easy_strerror(result)};
    return ok();
}

std::optional<std::string> GiveWayRule::why(bool superseded, HttpClock::duration silent) {
    if (!superseded) {
        superseded_since_.reset();
        return std::nullopt;
    }
    const auto now = HttpClock::now();
    if (!superseded_since_) superseded_since_ = now;
    if (silent >= kAfterSilence) return "abandoned for a newer command while the server was silent";
    if (now - *superseded_since_ >= kTrickleAfter) return "abandoned for a newer command while the server was too slow";
    return std::nullopt;
}

bool same_media_type(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    const std::string_view x = media_type(*a);
    const std::string_view y = media_type(*b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
    });
}

// ---- session ----

struct HttpSession::Multi {
    std::unique_ptr<CURLM, MultiDeleter> handle;
};

struct HttpTransfer::Handles {
    std::shared_ptr<HttpSession::Multi> multi;  // kept until the easy handle is off it
    std::unique_ptr<CURL, EasyDeleter> easy;
    bool attached = false;
    char errors[CURL_ERROR_SIZE] = {};

    std::string describe(CURLcode code) const {
        if (errors[0] != '\0') return errors;
        return curl_easy_strerror(code);
    }
};

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() = default;

Expected<std::shared_ptr<HttpSession>> HttpSession::create() {
    if (Status initialised = init_http_client(); !initialised) return initialised.error();
    std::shared_ptr<HttpSession> session(new HttpSession());
    session->multi_ = std::make_shared<Multi>();
    session->multi_->handle.reset(curl_multi_init());
    if (!session->multi_->handle) return Error{"could not create an HTTP session"};
    return session;
}

Expected<std::unique_ptr<HttpTransfer>, HttpError> HttpSession::start(const std::string& url) {
    std::unique_ptr<HttpTransfer> transfer(new HttpTransfer());
    HttpTransfer::Handles& h = *transfer->handles_;
    // The multi handle is shared with the transfer so that it outlives the
    // easy handle whatever the order of their owners' ends.
    h.multi = multi_;
    h.easy.reset(curl_easy_init());
    if (!h.easy) return HttpError{{"could not create an HTTP transfer"}};
    static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    CURL* easy = h.easy.get();
    const auto set = [easy](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
    // QUICK_EXIT: removing a transfer whose name lookup is still running
    // leaves the lookup's thread to end on its own instead of joining it, so
    // that a Stop never waits for a resolver that hangs.
    const bool configured =
        set(CURLOPT_ERRORBUFFER, h.errors) && set(CURLOPT_URL, url.c_str()) &&
        set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
        set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 5L) && set(CURLOPT_CONNECTTIMEOUT, 30L) &&
        set(CURLOPT_ACCEPT_ENCODING, "gzip") && set(CURLOPT_USERAGENT, agent.c_str()) &&
        set(CURLOPT_FAILONERROR, 1L) && set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_QUICK_EXIT, 1L) &&
        set(CURLOPT_PRIVATE, static_cast<void*>(transfer.get())) &&
        set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header) &&
        set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get())) &&
        set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body) &&
        set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
    if (!configured) return HttpError{{"could not configure the HTTP transfer"}};
    const CURLMcode added = curl_multi_add_handle(multi_->handle.get(), easy);
    if (added != CURLM_OK) return HttpError{{curl_multi_strerror(added)}};
    h.attached = true;
    return transfer;
}

Status HttpSession::run_until(std::optional<Clock::time_point> until) {
    // Without a deadline the sleep ends only on news or a wake; libcurl's
    // own timers (a connect in progress, say) shorten it as they need.
    int timeout_ms = INT_MAX;
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (timeout_ms > 0) {
        const CURLMcode polled = curl_multi_poll(multi_->handle.get(), nullptr, 0, timeout_ms, nullptr);
        if (polled != CURLM_OK) return Error{curl_multi_strerror(polled)};
    }
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_->handle.get(), &running);
    if (performed != CURLM_OK) return Error{curl_multi_strerror(performed)};
    collect();
    return ok();
}

void HttpSession::wake() { curl_multi_wakeup(multi_->handle.get()); }

void HttpSession::collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_->handle.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner) != CURLE_OK || owner == nullptr) continue;
        static_cast<HttpTransfer*>(owner)->finished(message->data.result);
    }
}

// ---- transfer ----

HttpTransfer::HttpTransfer() : handles_(std::make_unique<Handles>()), inbox_(new std::byte[kInboxBytes]) {}

HttpTransfer::~HttpTransfer() {
    if (handles_->attached) curl_multi_remove_handle(handles_->multi->handle.get(), handles_->easy.get());
}

std::span<const std::byte> HttpTransfer::received() const {
    return {inbox_.get() + inbox_start_, inbox_end_ - inbox_start_};
}

void HttpTransfer::take(std::size_t count) {
    inbox_start_ += std::min(count, inbox_end_ - inbox_start_);
    if (inbox_start_ == inbox_end_) inbox_start_ = inbox_end_ = 0;
    if (!paused_ || stage_ == Stage::Finished || kInboxBytes - (inbox_end_ - inbox_start_) < CURL_MAX_WRITE_SIZE) return;
    paused_ = false;
    // Unpausing hands over at once what libcurl held back, into the inbox.
    const CURLcode resumed = curl_easy_pause(handles_->easy.get(), CURLPAUSE_CONT);
    if (resumed != CURLE_OK) {
        stage_ = Stage::Finished;
        failure_ = HttpError{{handles_->describe(resumed)}};
    }
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<HttpTransfer*>(user);
    const std::size_t total = size * count;
    self.last_arrival_ = Clock::now();
    // libcurl hands over one header line per call; an empty one ends a
    // response's headers.
    const std::string_view line(data, total);
    if (line == "\r\n" || line == "\n") self.headers_ended();
    return total;
}

void HttpTransfer::headers_ended() {
    CURL* easy = handles_->easy.get();
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return;
    const bool informational = code >= 100 && code < 200;
    const bool followed = code >= 300 && code < 400 && header_value(easy, "Location").has_value();
    // 400 and above end the transfer (FAILONERROR); its failure says so.
    if (informational || followed || code <= 0 || code >= 400) return;
    stage_ = Stage::Receiving;
    status_ = code;
    content_type_ = header_value(easy, "Content-Type");
    length_.reset();
    if (std::optional<std::string> length = header_value(easy, "Content-Length")) {
        std::uint64_t bytes = 0;
        const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
        if (error == std::errc() && end == length->data() + length->size()) length_ = bytes;
    }
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<HttpTransfer*>(user);
    const std::size_t total = size * count;
    if (total == 0) return 0;
    if (kInboxBytes - self.inbox_end_ < total && self.inbox_start_ > 0) {
        const std::size_t held = self.inbox_end_ - self.inbox_start_;
        std::memmove(self.inbox_.get(), self.inbox_.get() + self.inbox_start_, held);
        self.inbox_start_ = 0;
        self.inbox_end_ = held;
    }
    if (kInboxBytes - self.inbox_end_ < total) {
        self.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;  // held by libcurl until take() makes room
    }
    self.last_arrival_ = Clock::now();
    std::memcpy(self.inbox_.get() + self.inbox_end_, data, total);
    self.inbox_end_ += total;
    return total;
}

void HttpTransfer::finished(int result) {
    const auto code = static_cast<CURLcode>(result);
    stage_ = Stage::Finished;
    if (code == CURLE_OK) return;
    HttpError failure{{handles_->describe(code)}};
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        if (curl_easy_getinfo(handles_->easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) failure.status = status;
    }
    failure_ = std::move(failure);
}

// ---- the blocking GET ----

namespace {

// Whether the transfer may go on, or why not.
using IoStatus = Expected<std::monostate, IoError>;

// A transfer read pull-style on the thread that calls it.
class BlockingBody final : public HttpBody {
public:
    BlockingBody(std::shared_ptr<HttpSession> session, std::unique_ptr<HttpTransfer> transfer,
                 HttpRequestControl control)
        : session_(std::move(session)),
          transfer_(std::move(transfer)),
          stop_(std::move(control.stop)),
          abandon_check_(std::move(control.abandon_check)),
          wake_on_stop_(std::in_place, stop_, Wake{session_.get()}) {}

    ~BlockingBody() override {
        wake_on_stop_.reset();  // before the session can go
        transfer_.reset();
    }

    // Runs the transfer until the final response's headers are in.
    Expected<HttpResponse, HttpError> await_headers(std::unique_ptr<BlockingBody> self) {
        if (IoStatus pumped = pump([&] { return transfer_->stage() != HttpTransfer::Stage::Connecting; }); !pumped) {
            return HttpError{{pumped.error().message}};
        }
        // No final response: status() stays 0 unless one arrived.
        if (transfer_->status() == 0) {
            if (transfer_->failure()) return *transfer_->failure();
            return HttpError{{"the server sent no HTTP response"}};
        }
        HttpResponse response{transfer_->status(), transfer_->content_type(), nullptr};
        response.body = std::move(self);
        return response;
    }

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        if (dest.empty()) return std::size_t{0};
        IoStatus pumped = pump([&] {
            return !transfer_->received().empty() || transfer_->stage() == HttpTransfer::Stage::Finished;
        });
        const std::span<const std::byte> got = transfer_->received();
        if (!got.empty()) {
            const std::size_t n = std::min(dest.size(), got.size());
            std::memcpy(dest.data(), got.data(), n);
            transfer_->take(n);
            return n;
        }
        if (!pumped) return pumped.error();
        if (const auto& failure = transfer_->failure()) return IoError{IoError::Kind::Other, failure->message};
        return std::size_t{0};
    }

    void set_abandon_check(std::function<bool()> check) override { abandon_check_ = std::move(check); }

    Link release_link() override {
        wake_on_stop_.reset();
        return {std::move(session_), std::move(transfer_)};
    }

private:
    struct Wake {
        HttpSession* session;
        void operator()() const { session->wake(); }
    };

    // Drives the transfer until `ready()` holds or it is over; fails when
    // it makes no progress or is abandoned.
    template <typename Ready>
    IoStatus pump(const Ready& ready) {
        for (;;) {
            if (stop_.stop_requested()) return IoError{IoError::Kind::Interrupted, "transfer abandoned"};
            if (ready() || transfer_->stage() == HttpTransfer::Stage::Finished) return ok();
            const auto now = Clock::now();
            const auto silent = now - last_progress();
            if (silent >= kStallLimit) return stalled_for_good();
            if (std::optional<std::string> why = give_way_.why(abandon_check_ && abandon_check_(), silent)) {
                return IoError{IoError::Kind::Interrupted, *why};
            }
            auto until = last_progress() + kStallLimit;
            if (abandon_check_) until = std::min(until, now + GiveWayRule::kCheckEvery);
            if (Status ran = session_->run_until(until); !ran) return IoError{IoError::Kind::Other, ran.error().message};
        }
    }

    Clock::time_point last_progress() {
        return std::max(started_, transfer_->last_arrival());
    }

    std::shared_ptr<HttpSession> session_;
    std::unique_ptr<HttpTransfer> transfer_;
    std::stop_token stop_;
    std::function<bool()> abandon_check_;
    GiveWayRule give_way_;
    const Clock::time_point started_ = Clock::now();
    // Declared last so that it goes first: it wakes the session.
    std::optional<std::stop_callback<Wake>> wake_on_stop_;
};

}  // namespace

Expected<HttpResponse, HttpError> http_get(const std::string& url, HttpRequestControl control) {
    Expected<std::shared_ptr<HttpSession>> session = HttpSession::create();
    if (!session) return HttpError{session.error()};
    auto started = session.value()->start(url);
    if (!started) return started.error();
    auto body = std::make_unique<BlockingBody>(std::move(session).value(), std::move(started).value(), std::move(control));
    BlockingBody& running = *body;
    return running.await_headers(std::move(body));
}

}  // namespace kmr::audio
