// resuming_body_test.cpp: ResumingBody against a scripted station on
// loopback that goes on air with its first listener and answers each
// connection as its script says: a burst and then the live stream, broken
// by a reset, a close or a silence; a hang; a passing 503; a file with a
// length. Each row says where the stream read from the body goes on, to the
// byte: nothing skipped, nothing twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/overlap_search.h"
#include "net/resuming_body.h"
#include "test_support.h"

using namespace std::chrono_literals;

// ---- a resolver that hangs for one name ----

namespace {

constexpr const char* kHungName = "hung.resolver.test";

struct HungResolver {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> waiting{0};
};

HungResolver& hung_resolver() {
    static HungResolver resolver;
    return resolver;
}

}  // namespace

// libcurl's lookups come here first: the one name waits until the test
// releases it (or ten seconds pass), as a resolver whose server never
// answers; every other name goes to the system's resolver.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, kHungName) == 0) {
        HungResolver& resolver = hung_resolver();
        ++resolver.waiting;
        std::unique_lock lock(resolver.mutex);
        resolver.released.wait_for(lock, 10s, [&] { return resolver.release; });
        --resolver.waiting;
        return EAI_NONAME;
    }
    return real(node, service, hints, res);
}

namespace kmr::audio {
namespace {

using Bytes = std::vector<std::byte>;
using Clock = std::chrono::steady_clock;

Bytes built_fixture(const std::string& name) {
    std::ifstream file(std::string(KMR_AUDIO_BUILT_DATA) + "/" + name, std::ios::binary);
    if (!file) throw std::runtime_error("missing built fixture " + name);
    std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// How one connection is answered.
struct Answer {
    enum class Kind {
        Stream,  // headers, the burst, then the live stream
        Status,  // a bare status line and close
        Hang,    // accept, read the request, never answer
        File,    // the whole stream with its Content-Length, then close
    };
    enum class Then { Live, Reset, Close, Stall };
    Kind kind = Kind::Stream;
    int status = 200;
    std::size_t piece = 1024;              // the most sent in one go
    std::optional<std::size_t> break_at;   // the station byte after which `then` happens
    std::optional<std::size_t> break_after_sent;  // or after this many bytes on this connection
    Then then = Then::Live;
    std::string content_type = "audio/mpeg";
};

Answer breaking_at(std::size_t at, Answer::Then then) {
    Answer answer;
    answer.break_at = at;
    answer.then = then;
    return answer;
}
Answer streaming(std::size_t piece) {
    Answer answer;
    answer.piece = piece;
    return answer;
}
Answer breaking_after(std::size_t sent, std::size_t piece) {
    Answer answer;
    answer.piece = piece;
    answer.break_after_sent = sent;
    answer.then = Answer::Then::Reset;
    return answer;
}
Answer answering(Answer::Kind kind, int status = 200) {
    Answer answer;
    answer.kind = kind;
    answer.status = status;
    return answer;
}
Answer typed(std::string content_type) {
    Answer answer;
    answer.content_type = std::move(content_type);
    return answer;
}

// A station on air from its first listener's connection: `burst` bytes
// of `stream` are already out then, and the rest follows at the stream's byte rate. Each
// connection is answered by the next entry of the script, the last one for
// all that follow.
class ScriptedStation {
public:
    ScriptedStation(Bytes stream, double bytes_per_second, std::size_t burst, std::vector<Answer> script)
        : stream_(std::move(stream)), rate_(bytes_per_second), burst_(burst), script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("could not listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedStation() {
        closing_ = true;
        accepting_.join();
        for (std::thread& connection : connections_) connection.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed_by_client() const { return closed_by_client_; }
    // From a connection's last byte before its silence to the next connection.
    std::optional<Clock::duration> silent_until_next() const {
        if (accepted_ < 2 || stalled_at_.load() == Clock::time_point{}) return std::nullopt;
        return second_at_.load() - stalled_at_.load();
    }

private:
    std::size_t live_edge() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - on_air_.load()).count();
        return std::min(stream_.size(), burst_ + static_cast<std::size_t>(seconds * rate_));
    }

    void accept_loop() {
        while (!closing_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 10) <= 0) continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            const Answer answer = script_[std::min<std::size_t>(accepted_, script_.size() - 1)];
            const bool first = accepted_++ == 0;
            if (accepted_ == 2) second_at_ = Clock::now();
            if (first) on_air_ = Clock::now();  // the first listener hears it from its start
            connections_.emplace_back([this, connection, answer, first] { serve(connection, answer, first); });
        }
    }

    bool send_all(int connection, const void* data, std::size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(connection, bytes, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Until the station closes; counts a close by the client.
    void hold_open(int connection) {
        while (!closing_) {
            pollfd waiting{connection, POLLIN, 0};
            if (::poll(&waiting, 1, 10) <= 0) continue;
            char scratch[256];
            if (::recv(connection, scratch, sizeof scratch, 0) <= 0) {
                ++closed_by_client_;
                return;
            }
        }
    }

    void serve(int connection, const Answer& answer, bool first) {
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);
        switch (answer.kind) {
        case Answer::Kind::Hang:
            hold_open(connection);
            break;
        case Answer::Kind::Status: {
            const std::string line = "HTTP/1.0 " + std::to_string(answer.status) + " Busy\r\n\r\n";
            send_all(connection, line.data(), line.size());
            break;
        }
        case Answer::Kind::File: {
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + answer.content_type +
                                     "\r\nContent-Length: " + std::to_string(stream_.size()) + "\r\n\r\n";
            if (send_all(connection, head.data(), head.size())) send_all(connection, stream_.data(), stream_.size());
            break;
        }
        case Answer::Kind::Stream:
            stream(connection, answer, first);
            break;
        }
        ::close(connection);
    }

    void stream(int connection, const Answer& answer, bool first_listener) {
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + answer.content_type + "\r\n\r\n";
        if (!send_all(connection, head.data(), head.size())) return;
        const std::size_t edge = live_edge();
        std::size_t sent = first_listener ? 0 : edge - std::min(edge, burst_);
        const std::size_t first = sent;
        std::optional<std::size_t> stop_at = answer.break_at;
        if (answer.break_after_sent) stop_at = first + *answer.break_after_sent;
        while (!closing_) {
            std::size_t target = live_edge();
            if (stop_at) target = std::min(target, *stop_at);
            while (sent < target) {
                const std::size_t n = std::min(answer.piece, target - sent);
                if (!send_all(connection, stream_.data() + sent, n)) return;
                sent += n;
            }
            if (stop_at && sent >= *stop_at) break;
            if (sent == stream_.size()) return;
            std::this_thread::sleep_for(5ms);
        }
        switch (answer.then) {
        case Answer::Then::Live:
        case Answer::Then::Close:
            return;
        case Answer::Then::Reset: {
            const linger abort_on_close{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            return;
        }
        case Answer::Then::Stall:
            stalled_at_ = Clock::now();
            hold_open(connection);
            return;
        }
    }

    const Bytes stream_;
    const double rate_;
    const std::size_t burst_;
    const std::vector<Answer> script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<Clock::time_point> on_air_{Clock::now()};
    std::atomic<bool> closing_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_client_{0};
    std::atomic<Clock::time_point> stalled_at_{};
    std::atomic<Clock::time_point> second_at_{};
    std::vector<std::thread> connections_;  // accept thread only, until it is joined
    std::thread accepting_;
};

// What a reader got from the body.
struct Reading {
    Bytes bytes;
    std::optional<IoError> failure;
    bool ended = false;
};

// Reads `body` on a thread of its own until `want` bytes, its end or its
// failure, or until `limit` passes. Past its first `head_start` bytes it
// reads no faster than `pace` bytes a second (as the decoder does while it
// plays), unless `pace` is 0, so that what arrives ahead of it is held in
// the lead.
Reading read_up_to(ResumingBody& body, std::size_t want, std::chrono::seconds limit, double pace = 0,
                   std::size_t head_start = 0, std::stop_token stop = {}) {
    auto reading = std::async(std::launch::async, [&body, want, pace, head_start, stop] {
        Reading got;
        std::byte chunk[4096];
        const auto started = Clock::now();
        while (got.bytes.size() < want) {
            if (pace > 0) {
                const double played = static_cast<double>(head_start) +
                                      std::chrono::duration<double>(Clock::now() - started).count() * pace;
                // As the decode thread, which a stop wakes from its wait.
                if (static_cast<double>(got.bytes.size()) > played && !stop.stop_requested()) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
            }
            IoResult<std::size_t> n = body.read(std::span(chunk).first(std::min(sizeof chunk, want - got.bytes.size())));
            if (!n) {
                got.failure = n.error();
                break;
            }
            if (n.value() == 0) {
                got.ended = true;
                break;
            }
            got.bytes.insert(got.bytes.end(), chunk, chunk + n.value());
        }
        return got;
    });
    if (reading.wait_for(limit) != std::future_status::ready) ADD_FAILURE() << "the reader never finished";
    return reading.get();
}

// The first byte at which `got` differs from the station's stream, or its size.
std::size_t agrees_up_to(const Bytes& got, const Bytes& stream) {
    const auto [at, _] = std::mismatch(got.begin(), got.end(), stream.begin(), stream.end());
    return static_cast<std::size_t>(at - got.begin());
}

class ResumingBodyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        silence_ = new Bytes(built_fixture("tone-silence-tone.mp3"));
        const std::optional<StreamPace> pace = stream_pace(*silence_);
        ASSERT_TRUE(pace.has_value());
        rate_ = pace->bytes_per_second;
    }
    static void TearDownTestSuite() {
        delete silence_;
        silence_ = nullptr;
    }

    // The body over a first GET of `station`; resumes go to `resume_url`
    // (the station's own unless given).
    std::unique_ptr<ResumingBody> open(const ScriptedStation& station, std::stop_source& transfer,
                                       std::optional<std::string> resume_url = std::nullopt) {
        auto got = http_get(station.url(), {transfer.get_token(), {}});
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
        if (!got) return nullptr;
        return std::make_unique<ResumingBody>(resume_url.value_or(station.url()), std::move(got).value(), transfer,
                                              std::function<bool()>{});
    }

    // The tone-silence-tone stream: tone to 1.5 s, digital silence from
    // there to 7.5 s, tone again to 9 s.
    static inline Bytes* silence_ = nullptr;
    static inline double rate_ = 0;
};

TEST_F(ResumingBodyTest, AfterEachKindOfBreakTheStreamGoesOnAtTheByteAfterTheLastOneReceived) {
    const Bytes& stream = *silence_;
    const auto at_second = [](double seconds) { return static_cast<std::size_t>(seconds * rate_); };
    using Kind = Answer::Kind;
    using Then = Answer::Then;
    struct Row {
        const char* name;
        std::size_t burst;
        std::vector<Answer> script;
        std::size_t break_at;  // where the first connection's stream breaks
        int connections;       // that the station saw, at least
    };
    const std::size_t in_tone = at_second(1.2);
    const std::size_t in_silence = at_second(5.0);
    const Row rows[] = {
        {"a reset in programme, the new response in 1 KiB pieces", 16384,
         {breaking_at(in_tone, Then::Reset), streaming(1024)}, in_tone, 2},
        {"a reset in programme, the new response in 8 KiB pieces", 16384,
         {breaking_at(in_tone, Then::Reset), streaming(8192)}, in_tone, 2},
        {"a reset in programme, the new response in 16 KiB pieces", 16384,
         {breaking_at(in_tone, Then::Reset), streaming(16384)}, in_tone, 2},
        {"a reset in digital silence, the new response in 1 KiB pieces", 65536,
         {breaking_at(in_silence, Then::Reset), streaming(1024)}, in_silence, 2},
        {"a reset in digital silence, the new response in 8 KiB pieces", 65536,
         {breaking_at(in_silence, Then::Reset), streaming(8192)}, in_silence, 2},
        {"a reset in digital silence, the new response in 16 KiB pieces", 65536,
         {breaking_at(in_silence, Then::Reset), streaming(16384)}, in_silence, 2},
        {"a clean close in digital silence", 65536,
         {breaking_at(in_silence, Then::Close), streaming(8192)}, in_silence, 2},
        {"a second break while the new response is matched", 65536,
         {breaking_at(in_silence, Then::Reset),
          breaking_after(6000, 1024),
          streaming(8192)},
         in_silence, 3},
        {"a stall: the connection stays open and silent", 65536,
         {breaking_at(in_silence, Then::Stall), streaming(8192)}, in_silence, 2},
        {"a reconnect that hangs: the next attempt does not wait for it", 65536,
         {breaking_at(in_silence, Then::Reset), answering(Kind::Hang), streaming(8192)}, in_silence, 3},
        {"a passing 503, then 200", 65536,
         {breaking_at(in_silence, Then::Reset), answering(Kind::Status, 503), streaming(8192)},
         in_silence, 3},
    };
    // The rows run side by side, each against a station of its own.
    std::vector<std::future<void>> running;
    for (const Row& row : rows) {
        running.push_back(std::async(std::launch::async, [&row, &stream, this] {
            SCOPED_TRACE(row.name);
            ScriptedStation station(stream, rate_, row.burst, row.script);
            std::stop_source transfer;
            auto body = open(station, transfer);
            ASSERT_TRUE(body);
            // Past the break by a second, with two seconds held when it comes
            // (one for the shorter bursts).
            const std::size_t want = row.break_at + static_cast<std::size_t>(rate_);
            const std::size_t lead = std::min(row.burst, 2 * static_cast<std::size_t>(rate_));
            const Reading got = read_up_to(*body, want, 20s, rate_, row.burst - lead);
            EXPECT_EQ(agrees_up_to(got.bytes, stream), want) << "the stream did not go on at the break";
            EXPECT_EQ(got.bytes.size(), want);
            EXPECT_FALSE(got.failure.has_value()) << got.failure->message;
            EXPECT_GE(station.accepted(), row.connections);
            transfer.request_stop();
            body.reset();
        }));
    }
    for (auto& row : running) row.get();
}

TEST_F(ResumingBodyTest, AStallIsSeenWithinASecondAndTheSilentConnectionIsClosedOnceAnotherCarriesOn) {
    const Bytes& stream = *silence_;
    const std::size_t break_at = static_cast<std::size_t>(5.0 * rate_);
    ScriptedStation station(stream, rate_, 65536,
                            {breaking_at(break_at, Answer::Then::Stall), streaming(8192)});
    std::stop_source transfer;
    auto body = open(station, transfer);
    ASSERT_TRUE(body);
    testing::internal::CaptureStdout();
    const Reading got = read_up_to(*body, break_at + 20000, 20s, rate_, 65536 - 2 * static_cast<std::size_t>(rate_));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(agrees_up_to(got.bytes, stream), break_at + 20000);
    EXPECT_NE(out.find("[KMR] Stream resumed after "), std::string::npos) << out;
    // The second connection comes once the silence is taken for a break:
    // within the longest stall allowed, and a margin for a loaded machine.
    const std::optional<Clock::duration> silent = station.silent_until_next();
    ASSERT_TRUE(silent.has_value());
    EXPECT_LT(*silent, ResumingBody::kLongestStall + 300ms);
    for (auto waited = Clock::now(); station.closed_by_client() < 1 && Clock::now() - waited < 2s;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(station.closed_by_client(), 1) << "the silent connection is still open";
    transfer.request_stop();
}

// A reader that has taken everything the lead held (as the decode thread
// does, into its ring and the device) still has sound to play: the resume
// goes on while that plays, and is given up only once it is nearly heard.
TEST_F(ResumingBodyTest, AResumeLastsWhileWhatTheReaderTookStillPlays) {
    const Bytes& stream = *silence_;
    // In the second tone, past the first burst, where the splice needs no
    // help from the time.
    const std::size_t break_at = static_cast<std::size_t>(7.7 * rate_);
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> held;  // after the break; none: no one said
        bool goes_on;
    };
    // The reconnect hangs; the next attempt, a second later, carries on.
    const Row rows[] = {
        {"nothing said of what plays: given up at once", std::nullopt, false},
        {"half a second still to play: given up before the next attempt", 500ms, false},
        {"three seconds still to play: the next attempt carries on", 3000ms, true},
    };
    std::vector<std::future<void>> running;
    for (const Row& row : rows) {
        running.push_back(std::async(std::launch::async, [&row, &stream, break_at, this] {
            SCOPED_TRACE(row.name);
            ScriptedStation station(stream, rate_, 65536,
                                    {breaking_at(break_at, Answer::Then::Reset), answering(Answer::Kind::Hang),
                                     streaming(8192)});
            std::stop_source transfer;
            auto body = open(station, transfer);
            ASSERT_TRUE(body);
            if (row.held) {
                // What was taken plays until `held` after the reader first
                // found the lead dry at the break.
                auto dry_at = std::make_shared<std::optional<Clock::time_point>>();
                body->set_held_until([dry_at, held = *row.held] {
                    if (!*dry_at) *dry_at = Clock::now();  // first asked once the lead ran dry
                    return **dry_at + held;
                });
            }
            const std::size_t want = break_at + static_cast<std::size_t>(rate_);
            const Reading got = read_up_to(*body, want, 20s);  // as fast as it comes: the lead stays dry
            if (row.goes_on) {
                EXPECT_EQ(agrees_up_to(got.bytes, stream), want);
                EXPECT_FALSE(got.failure.has_value()) << got.failure->message;
            } else {
                EXPECT_EQ(got.bytes.size(), break_at);
                EXPECT_EQ(agrees_up_to(got.bytes, stream), break_at);
            }
            EXPECT_EQ(station.accepted() >= 3, row.goes_on) << "connections: " << station.accepted();
            transfer.request_stop();
            body.reset();
        }));
    }
    for (auto& row : running) row.get();
}

TEST_F(ResumingBodyTest, AResponseWithALengthEndsAtItsLengthWithoutAResume) {
    const Bytes& stream = *silence_;
    ScriptedStation station(stream, rate_, 0, {answering(Answer::Kind::File)});
    std::stop_source transfer;
    auto body = open(station, transfer);
    ASSERT_TRUE(body);
    testing::internal::CaptureStderr();
    const Reading got = read_up_to(*body, stream.size() + 1, 20s);
    std::this_thread::sleep_for(200ms);  // a resume would have been tried by now
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.bytes, stream);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(err, "");
    EXPECT_EQ(station.accepted(), 1);
}

TEST_F(ResumingBodyTest, AStreamThatCannotBeFoundAgainIsGivenUpAndEndsWhereItBroke) {
    const Bytes& stream = *silence_;
    const std::size_t break_at = static_cast<std::size_t>(1.2 * rate_);
    struct Row {
        const char* name;
        Answer again;
        const char* reason;
    };
    const Row rows[] = {
        {"the station answers 404", answering(Answer::Kind::Status, 404), "the station answered: "},
        {"another content type", typed("text/html"), "another content type (text/html)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStation station(stream, rate_, 16384, {breaking_at(break_at, Answer::Then::Reset), row.again});
        std::stop_source transfer;
        auto body = open(station, transfer);
        ASSERT_TRUE(body);
        testing::internal::CaptureStderr();
        const Reading got = read_up_to(*body, stream.size(), 10s, rate_);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.bytes.size(), break_at);
        EXPECT_EQ(agrees_up_to(got.bytes, stream), break_at);
        EXPECT_NE(err.find(std::string("[KMR] Stream resume given up: ")), std::string::npos) << err;
        EXPECT_NE(err.find(row.reason), std::string::npos) << err;
        transfer.request_stop();
    }
}

TEST_F(ResumingBodyTest, AContentTypeWithOtherCaseAndParametersIsTheSameMediaType) {
    const std::size_t break_at = static_cast<std::size_t>(1.2 * rate_);
    ScriptedStation station(*silence_, rate_, 16384,
                            {breaking_at(break_at, Answer::Then::Reset),
                             typed("Audio/MPEG; charset=binary")});
    std::stop_source transfer;
    auto body = open(station, transfer);
    ASSERT_TRUE(body);
    const std::size_t want = break_at + 20000;
    const Reading got = read_up_to(*body, want, 10s, rate_);
    EXPECT_EQ(agrees_up_to(got.bytes, *silence_), want);
    transfer.request_stop();
}

TEST_F(ResumingBodyTest, AStopDuringAHungLookupIsHeardWithinATenthOfASecond) {
    HungResolver& resolver = hung_resolver();
    {
        std::lock_guard lock(resolver.mutex);
        resolver.release = false;
    }
    const std::size_t break_at = static_cast<std::size_t>(1.2 * rate_);
    ScriptedStation station(*silence_, rate_, 16384, {breaking_at(break_at, Answer::Then::Reset)});
    std::stop_source transfer;
    // Resumes go to a name whose lookup never ends.
    auto body = open(station, transfer, "http://" + std::string(kHungName) + ":" + std::to_string(station.port()) + "/stream");
    ASSERT_TRUE(body);
    auto reading = std::async(std::launch::async, [&] { return read_up_to(*body, 10 * break_at, 20s, rate_, 0, transfer.get_token()); });
    for (auto waited = Clock::now(); resolver.waiting == 0 && Clock::now() - waited < 5s;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(resolver.waiting.load(), 0) << "no lookup was under way";

    // As the sink stops: the stop, the reader's return, the body's end.
    const auto stopping = Clock::now();
    transfer.request_stop();
    const Reading got = reading.get();
    body.reset();
    const auto took = Clock::now() - stopping;
    EXPECT_LT(took, 100ms) << "the stop waited on the lookup";
    RecordProperty("stop_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    ASSERT_TRUE(got.failure.has_value());
    EXPECT_EQ(got.failure->kind, IoError::Kind::Interrupted);

    {
        std::lock_guard lock(resolver.mutex);
        resolver.release = true;
    }
    resolver.released.notify_all();
    for (auto waited = Clock::now(); resolver.waiting > 0 && Clock::now() - waited < 5s;) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // the lookup's thread frees what it holds
}

}  // namespace
}  // namespace kmr::audio
