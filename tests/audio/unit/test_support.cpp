// test_support.cpp: the loopback server, fixtures and the fake output.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kmr::audio::test {

// Supplies the moving parts the audio tests run against: fixture bytes, a canned HTTP response, a
// server thread that sends it, and an output whose own thread renders the mixer. Both thread
// owners start their thread at the end of construction and, on destruction, set an atomic flag and
// join before the state the thread uses goes away. FakeOutput and the test talk only through the
// atomics of the shared OutputProbe: the test sets switches and reads back the peak and the render
// count.
std::vector<std::byte> read_fixture(const std::string& name) {
    std::ifstream file(std::string(KMR_AUDIO_TEST_DATA) + "/" + name, std::ios::binary);
    if (!file) throw std::runtime_error("missing fixture " + name);
    std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

std::string http_response(const std::string& status_line, const std::string& content_type,
                          const std::vector<std::byte>& body) {
    // No Content-Length is sent, so the body ends where the connection closes. A server that holds
    // the connection open therefore leaves the client waiting for more.
    std::string response = status_line + "\r\n";
    if (!content_type.empty()) response += "Content-Type: " + content_type + "\r\n";
    response += "Connection: close\r\n\r\n";
    response.append(reinterpret_cast<const char*>(body.data()), body.size());
    return response;
}

LoopbackServer::LoopbackServer(std::string response, bool hold_open)
    : response_(std::move(response)), hold_open_(hold_open) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // getsockname then reads back the one chosen.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        // The destructor does not run for an object whose constructor throws, so the socket is
        // closed here by hand.
        throw std::runtime_error("could not listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // The flag must be set before the join, or serve() would keep looping and the join would not
    // return.
    closing_ = true;
    thread_.join();
    ::close(listener_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::serve() {
    while (!closing_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at closing_ again even when nobody connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);  // the request itself does not matter
        std::size_t sent = 0;
        while (sent < response_.size()) {
            // send may take only part of the response, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return instead of a SIGPIPE that would kill the test
            // process.
            const ssize_t n = ::send(connection, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (hold_open_) {
            held_.push_back(connection);
        } else {
            ::close(connection);
        }
    }
    for (int connection : held_) ::close(connection);
}

std::optional<float> OutputProbe::peak_of_next_render() const {
    // The render under way now may have begun before the call: wait for the
    // one after it.
    const std::uint64_t seen = renders;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With 7 renders counted, number 8 may already be under way with old settings; waiting for 9
    // ensures that a whole render began after the call.
    while (renders < seen + 2) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return last_peak.load();
}

FakeOutput::FakeOutput(std::shared_ptr<OutputProbe> probe)
    : probe_(std::move(probe)), render_thread_([this] {
          std::vector<float> buffer(441 * 2);
          while (running_) {
              // Leaves the thread for good after marking the loss, so the render count stops
              // rising; the destructor can still join it.
              if (probe_->unplug) return mixer_.mark_device_lost(kUnplugged);
              // The exchange clears the request as it reads it, so one wake() places the sink
              // once, on the render thread and ahead of the render.
              if (placing_.exchange(false)) mixer_.place();
              mixer_.render(buffer.data(), 441);
              float peak = 0.0f;
              for (float sample : buffer) peak = std::max(peak, std::fabs(sample));
              // Stored before the count goes up, so whoever sees the new count finds a peak at
              // least as recent.
              probe_->last_peak = peak;
              ++probe_->renders;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

FakeOutput::~FakeOutput() {
    running_ = false;
    render_thread_.join();
}

Expected<std::unique_ptr<Sink>> FakeOutput::attach_sink() {
    if (probe_->throw_on_attach) throw std::runtime_error("attach blew up");
    if (probe_->refuse_sinks) return Error{"the output is gone"};
    auto sink = Sink::attach_to(mixer_, 44100);
    // A bare pointer for the test to look at: the caller owns the sink, and the pointer dangles
    // once that sink is destroyed.
    if (sink) probe_->last_sink = sink->get();
    return sink;
}

}  // namespace kmr::audio::test
