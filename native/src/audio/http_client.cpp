// http_client.cpp: libcurl's multi interface driven on the caller's thread.
// The write callback copies straight into the reader's buffer and pauses the
// transfer once that buffer is full, so nothing piles up between the network
// and the decoder.
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace kmr::audio {

namespace {

using Clock = std::chrono::steady_clock;

// How long the network must be silent before an abandon check is consulted:
// longer than a working server takes to answer, so that a Stop sent right
// after a Play still finds the stream playing.
constexpr auto kAbandonAfterSilence = std::chrono::seconds(1);
// How long a waiting Play or Stop lets a connection that still trickles in
// bytes hold the thread: a working server sends the start of its stream well
// within it, a server that drips a few bytes a second never does.
constexpr auto kAbandonTrickleAfter = std::chrono::seconds(5);
constexpr auto kStallLimit = std::chrono::seconds(kStallSeconds);
constexpr int kPollMillis = 100;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Whether the transfer may go on, or why not.
using IoStatus = Expected<std::monostate, IoError>;

}  // namespace

Status init_http_client() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) return Error{curl_easy_strerror(result)};
    return ok();
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// One GET: owns the easy and multi handles; the body of the response.
class CurlTransfer final : public HttpBody {
public:
    explicit CurlTransfer(HttpRequestControl control)
        : stop_(std::move(control.stop)), abandon_check_(std::move(control.abandon_check)) {
        pending_.reserve(CURL_MAX_WRITE_SIZE);
    }

    ~CurlTransfer() override {
        wake_on_stop_.reset();  // before the multi handle goes
        if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }

    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    Status start(const std::string& url) {
        multi_.reset(curl_multi_init());
        easy_.reset(curl_easy_init());
        if (!multi_ || !easy_) return Error{"could not create an HTTP transfer"};
        if (Status configured = configure(url); !configured) return configured;
        const CURLMcode added = curl_multi_add_handle(multi_.get(), easy_.get());
        if (added != CURLM_OK) return Error{curl_multi_strerror(added)};
        attached_ = true;
        wake_on_stop_.emplace(stop_, Wake{multi_.get()});
        last_data_ = Clock::now();
        return ok();
    }

    // Runs the transfer until the final response's headers are in.
    Expected<HttpResponse, HttpError> await_headers(std::unique_ptr<CurlTransfer> self) {
        if (IoStatus pumped = pump([&] { return headers_done_; }); !pumped) {
            return HttpError{{pumped.error().message}};
        }
        if (!headers_done_) {
            if (result_ == CURLE_HTTP_RETURNED_ERROR) return HttpError{{describe(result_)}, response_code()};
            if (result_ != CURLE_OK) return HttpError{{describe(result_)}};
            return HttpError{{"the server sent no HTTP response"}};
        }
        long status = 0;
        const CURLcode info = curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (info != CURLE_OK) return HttpError{{describe(info)}};
        HttpResponse response{status, content_type_, nullptr};
        response.body = std::move(self);
        return response;
    }

    IoResult<std::size_t> read(std::span<std::byte> dest) override {
        if (dest.empty()) return std::size_t{0};
        if (pending_offset_ < pending_.size()) return take_pending(dest);
        if (finished_) return end_of_body();

        dest_ = dest.data();
        room_ = dest.size();
        delivered_ = 0;
        // Unpausing hands over what curl held back, straight into dest.
        const CURLcode resumed = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        IoStatus pumped = resumed != CURLE_OK ? IoStatus(IoError{IoError::Kind::Other, describe(resumed)})
                                              : pump([&] { return delivered_ > 0; });
        const std::size_t got = delivered_;
        dest_ = nullptr;
        room_ = 0;
        delivered_ = 0;
        if (got > 0) return got;
        if (!pumped) return pumped.error();
        return end_of_body();
    }

    void set_abandon_check(std::function<bool()> check) override { abandon_check_ = std::move(check); }

private:
    struct Wake {
        CURLM* multi;
        void operator()() const { curl_multi_wakeup(multi); }
    };

    template <typename T>
    bool set(CURLoption option, T value) {
        return curl_easy_setopt(easy_.get(), option, value) == CURLE_OK;
    }

    Status configure(const std::string& url) {
        static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
        errors_[0] = '\0';
        const bool ok = set(CURLOPT_ERRORBUFFER, errors_) && set(CURLOPT_URL, url.c_str()) &&
                        set(CURLOPT_PROTOCOLS_STR, "http,https") &&
                        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(CURLOPT_FOLLOWLOCATION, 1L) &&
                        set(CURLOPT_MAXREDIRS, 5L) && set(CURLOPT_CONNECTTIMEOUT, 30L) &&
                        set(CURLOPT_ACCEPT_ENCODING, "gzip") && set(CURLOPT_USERAGENT, agent.c_str()) &&
                        set(CURLOPT_FAILONERROR, 1L) && set(CURLOPT_NOSIGNAL, 1L) &&
                        set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header) && set(CURLOPT_HEADERDATA, this) &&
                        set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body) && set(CURLOPT_WRITEDATA, this);
        if (!ok) return Error{"could not configure the HTTP transfer"};
        return kmr::ok();
    }

    // Drives the transfer until `ready()` holds or the transfer is over;
    // fails when it makes no progress or is abandoned.
    template <typename Ready>
    IoStatus pump(const Ready& ready) {
        for (;;) {
            if (stop_.stop_requested()) return IoError{IoError::Kind::Interrupted, "transfer abandoned"};
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi_.get(), &running);
            if (performed != CURLM_OK) return IoError{IoError::Kind::Other, curl_multi_strerror(performed)};
            collect_result();
            if (ready() || finished_) return ok();
            const auto silent = Clock::now() - last_data_;
            if (silent >= kStallLimit) {
                return IoError{IoError::Kind::TimedOut,
                               "no data received for " + std::to_string(kStallSeconds) + " seconds"};
            }
            if (IoStatus kept = keep_or_give_way(silent); !kept) return kept;
            const CURLMcode polled = curl_multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr);
            if (polled != CURLM_OK) return IoError{IoError::Kind::Other, curl_multi_strerror(polled)};
        }
    }

    // Fails when the transfer gives way to a newer command: the server has
    // been silent for a while, or a newer command has waited too long.
    IoStatus keep_or_give_way(Clock::duration silent) {
        if (!abandon_check_ || !abandon_check_()) {
            superseded_since_.reset();
            return ok();
        }
        const auto now = Clock::now();
        if (!superseded_since_) superseded_since_ = now;
        if (silent >= kAbandonAfterSilence) {
            return IoError{IoError::Kind::Interrupted, "abandoned for a newer command while the server was silent"};
        }
        if (now - *superseded_since_ >= kAbandonTrickleAfter) {
            return IoError{IoError::Kind::Interrupted, "abandoned for a newer command while the server was too slow"};
        }
        return ok();
    }

    void collect_result() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                finished_ = true;
                result_ = message->data.result;
            }
        }
    }

    long response_code() const {
        long code = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
        return code;
    }

    IoResult<std::size_t> end_of_body() const {
        if (result_ == CURLE_OK) return std::size_t{0};
        return IoError{IoError::Kind::Other, describe(result_)};
    }

    std::size_t take_pending(std::span<std::byte> dest) {
        const std::size_t n = std::min(dest.size(), pending_.size() - pending_offset_);
        std::memcpy(dest.data(), pending_.data() + pending_offset_, n);
        pending_offset_ += n;
        if (pending_offset_ == pending_.size()) {
            pending_.clear();
            pending_offset_ = 0;
        }
        return n;
    }

    std::string describe(CURLcode code) const {
        if (errors_[0] != '\0') return errors_;
        return curl_easy_strerror(code);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& self = *static_cast<CurlTransfer*>(user);
        const std::size_t total = size * count;
        self.last_data_ = Clock::now();
        self.take_header_line(trim(std::string_view(data, total)));
        return total;
    }

    void take_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            status_ = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
            content_type_.reset();
            has_location_ = false;
            return;
        }
        if (line.empty()) {
            const bool informational = status_ >= 100 && status_ < 200;
            const bool followed = status_ >= 300 && status_ < 400 && has_location_;
            headers_done_ = !informational && !followed && status_ > 0 && status_ < 400;
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = trim(line.substr(0, colon));
        if (iequals(name, "content-type")) content_type_ = std::string(trim(line.substr(colon + 1)));
        if (iequals(name, "location")) has_location_ = true;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& self = *static_cast<CurlTransfer*>(user);
        const std::size_t total = size * count;
        if (self.room_ == 0) return CURL_WRITEFUNC_PAUSE;  // held until the next read
        self.last_data_ = Clock::now();
        const std::size_t n = std::min(total, self.room_);
        std::memcpy(self.dest_, data, n);
        self.dest_ += n;
        self.room_ -= n;
        self.delivered_ += n;
        if (n < total) {
            // At most one chunk: kept for the next read.
            const auto* bytes = reinterpret_cast<const std::byte*>(data);
            self.pending_.assign(bytes + n, bytes + total);
            self.pending_offset_ = 0;
            self.room_ = 0;
        }
        return total;
    }

    // Immutable after start.
    std::stop_token stop_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    bool attached_ = false;

    // Touched only by the thread driving the transfer (and curl's callbacks,
    // which run inside that thread's calls).
    std::function<bool()> abandon_check_;
    std::optional<Clock::time_point> superseded_since_;  // a newer command waits since then
    char errors_[CURL_ERROR_SIZE] = {};
    Clock::time_point last_data_;
    long status_ = 0;
    std::optional<std::string> content_type_;
    bool has_location_ = false;
    bool headers_done_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    std::byte* dest_ = nullptr;  // the current read's buffer
    std::size_t room_ = 0;
    std::size_t delivered_ = 0;
    std::vector<std::byte> pending_;  // the rest of a chunk that did not fit
    std::size_t pending_offset_ = 0;

    // Declared last so that it goes first: it wakes the multi handle.
    std::optional<std::stop_callback<Wake>> wake_on_stop_;
};

}  // namespace

Expected<HttpResponse, HttpError> http_get(const std::string& url, HttpRequestControl control) {
    if (Status initialised = init_http_client(); !initialised) return HttpError{initialised.error()};
    auto transfer = std::make_unique<CurlTransfer>(std::move(control));
    if (Status started = transfer->start(url); !started) return HttpError{started.error()};
    CurlTransfer& running = *transfer;
    return running.await_headers(std::move(transfer));
}

}  // namespace kmr::audio
