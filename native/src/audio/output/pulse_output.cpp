// pulse_output.cpp: the audio output on a PulseAudio server, which PipeWire
// desktops serve too, through libpulse's threaded main loop. The main
// loop's thread is the render thread: it runs the mixer when the server asks
// for samples, and when a sink that had too little has more (a decode
// thread wakes it through an event descriptor). The audio thread opens,
// wakes, puts to sleep and remixes with the main loop locked, so that no
// render runs meanwhile.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "common/diagnostics.h"

#include "output/audio_output.h"
#include "product.h"
#include "output/thread_priority.h"

namespace kmr::audio {

namespace {

// The server's queue and the size of its requests. With
// PA_STREAM_ADJUST_LATENCY the server sets its device buffer to
// (queue - 2 requests) / 2 = 100 ms, so that it wakes for the device some
// ten times a second, and asks for more five times a second. A stop, a
// mute or a volume change is still heard at once: what the server queues is
// mixed again, and on a server whose device takes back what it has not
// played yet (PulseAudio rewinds its sinks), the device's buffer too.
constexpr std::uint32_t kQueueMillis = 600;
constexpr std::uint32_t kRequestMillis = 200;
// Playing starts once this much is queued, so a wake plays the first
// samples at once. The server also waits for this much after running dry.
constexpr std::uint32_t kStartMillis = 10;
// How old the server's timing report may be before fill() asks for a new one.
constexpr std::uint32_t kTimingMillis = 500;

constexpr std::size_t kFrameBytes = 2 * sizeof(float);

struct MainloopDeleter {
    void operator()(pa_threaded_mainloop* loop) const {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
struct ProplistDeleter {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

// Holds the main loop's lock for a scope.
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

std::size_t frames_in(long rate, std::uint32_t millis) { return static_cast<std::size_t>(rate) * millis / 1000; }

// An eventfd: one thread signals, another wakes on it.
class EventFd {
public:
    explicit EventFd(int flags) : fd_(eventfd(0, flags | EFD_CLOEXEC)) {}
    ~EventFd() {
        if (fd_ >= 0) close(fd_);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int get() const { return fd_; }
    // Never blocks.
    void signal() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

private:
    const int fd_;
};

// With KMR_OUTPUT_TRACE set (the listening benchmark sets it), each time the
// server runs dry and each time it is given samples again after that is
// written as a line on standard error by a thread of its own: the render
// thread only queues the event, and drops it when the queue is full.
class OutputTrace {
public:
    struct Event {
        bool dry = false;          // ran dry, or given samples again
        pa_usec_t at = 0;          // the monotonic clock, in microseconds
        std::size_t ready = 0;     // frames the sinks had ready
        std::size_t queued = 0;    // frames the server still held, by estimate
        std::size_t given = 0;     // frames given again
    };

    static std::unique_ptr<OutputTrace> from_environment() {
        if (std::getenv("KMR_OUTPUT_TRACE") == nullptr) return nullptr;
        return std::unique_ptr<OutputTrace>(new OutputTrace());
    }

    ~OutputTrace() {
        closing_.store(true);
        wake_.signal();
        thread_.join();
    }
    OutputTrace(const OutputTrace&) = delete;
    OutputTrace& operator=(const OutputTrace&) = delete;

    // Render thread.
    void post(const Event& event) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == events_.size()) return;
        events_[head % events_.size()] = event;
        head_.store(head + 1, std::memory_order_release);
        wake_.signal();
    }

private:
    OutputTrace() : thread_([this] { run(); }) {}

    void run() {
        for (;;) {
            std::uint64_t count = 0;
            if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EINTR) return;
            for (std::size_t tail = tail_.load(); tail != head_.load(std::memory_order_acquire); ++tail) {
                const Event event = events_[tail % events_.size()];
                tail_.store(tail + 1, std::memory_order_release);
                char line[200];
                if (event.dry) {
                    std::snprintf(line, sizeof line,
                                  "[KMR] output trace: %.3f s: the server ran dry; sinks ready %zu frames, "
                                  "server queue %zu frames", static_cast<double>(event.at) / 1e6,
                                  event.ready == SIZE_MAX ? std::size_t{0} : event.ready, event.queued);
                } else {
                    std::snprintf(line, sizeof line, "[KMR] output trace: %.3f s: given %zu frames again",
                                  static_cast<double>(event.at) / 1e6, event.given);
                }
                print_err(line);
            }
            if (closing_.load()) return;
        }
    }

    std::array<Event, 64> events_{};
    std::atomic<std::size_t> head_{0};  // written by the render thread
    std::atomic<std::size_t> tail_{0};  // written by the trace thread
    std::atomic<bool> closing_{false};
    const EventFd wake_{0};  // blocking: the trace thread sleeps on it
    std::thread thread_;  // last: starts once everything else is built
};

class PulseOutput final : public AudioOutput, private RenderWaker {
public:
    static Expected<std::unique_ptr<AudioOutput>> open() {
        std::unique_ptr<PulseOutput> output(new PulseOutput());
        if (Status opened = output->connect(); !opened) return opened.error();
        return std::unique_ptr<AudioOutput>(std::move(output));
    }

    ~PulseOutput() override {
        if (!loop_) return;
        pa_threaded_mainloop_stop(loop_.get());  // no callback runs from here on
        if (wake_event_ != nullptr) pa_threaded_mainloop_get_api(loop_.get())->io_free(wake_event_);
        stream_.reset();
        context_.reset();
    }

    Expected<std::unique_ptr<Sink>> attach_sink() override {
        if (device_lost()) return Error{"the output stream has stopped after a device error"};
        return Sink::attach_to(mixer_, rate_);
    }

    void wake() override {
        Locked lock(loop_.get());
        if (device_lost()) return;
        if (asleep_) {
            asleep_ = false;
            mixer_.place();
            Operation(pa_stream_cork(stream_.get(), 0, nullptr, nullptr));
            fill();
            return;
        }
        // Playing on: the sink is placed by the remix, at the server's read
        // position, in place of the silence queued since the last sink was
        // released; no write before it may start the sink behind that.
        placing_ = true;
        request_remix();
    }

    void sleep() override {
        Locked lock(loop_.get());
        if (asleep_ || device_lost()) return;
        asleep_ = true;
        placing_ = false;
        Operation(pa_stream_flush(stream_.get(), nullptr, nullptr));
        Operation(pa_stream_cork(stream_.get(), 1, nullptr, nullptr));
    }

    void remix_queued() override {
        Locked lock(loop_.get());
        if (asleep_ || device_lost()) return;
        request_remix();
    }

    bool device_lost() const override { return mixer_.device_lost() != nullptr; }

private:
    PulseOutput() = default;

    // A decode thread: a sink has samples again after the server asked for
    // more than it had. Never blocks: the main loop picks the wake-up up.
    void wake_render() noexcept override {
        wake_fd_.signal();
    }

    Status connect() {
        loop_.reset(pa_threaded_mainloop_new());
        if (!loop_) return Error{"could not create the sound server's main loop"};
        if (pa_threaded_mainloop_start(loop_.get()) < 0) return Error{"could not start the sound server's main loop"};
        Locked lock(loop_.get());
        if (Status reached = reach_server(); !reached) return reached;
        if (Status rate = learn_rate(); !rate) return rate;
        remix_frames_ = Mixer::rewind_frames(rate_);
        remix_ = std::make_unique_for_overwrite<float[]>(remix_frames_ * 2);
        if (wake_fd_.get() < 0) return Error{std::string("could not create an event descriptor (") + std::strerror(errno) + ")"};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
        wake_event_ = api->io_new(api, wake_fd_.get(), PA_IO_EVENT_INPUT, &PulseOutput::on_wake, this);
        if (wake_event_ == nullptr) return Error{"could not watch an event descriptor on the sound server's main loop"};
        return open_stream();
    }

    // Main loop locked, as for every step of connect().
    Status reach_server() {
        std::unique_ptr<pa_proplist, ProplistDeleter> about(pa_proplist_new());
        pa_proplist_sets(about.get(), PA_PROP_APPLICATION_NAME, product_name);
        pa_proplist_sets(about.get(), PA_PROP_APPLICATION_ID, app_id);
        pa_proplist_sets(about.get(), PA_PROP_APPLICATION_ICON_NAME, app_id);
        pa_proplist_sets(about.get(), PA_PROP_APPLICATION_VERSION, product_version);
        context_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_.get()), product_name,
                                                    about.get()));
        if (!context_) return Error{"could not create a sound server context"};
        pa_context_set_state_callback(context_.get(), &PulseOutput::on_context_state, this);
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return server_error();
        const bool ready = wait_for([&] {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!ready) return server_error();
        return ok();
    }

    Status server_error() const {
        return Error{std::string("no sound server (") + pa_strerror(pa_context_errno(context_.get())) + ")"};
    }

    Status learn_rate() {
        Operation info(pa_context_get_server_info(context_.get(), &PulseOutput::on_server_info, this));
        if (!info || !wait_for([&] { return pa_operation_get_state(info.get()) != PA_OPERATION_RUNNING; })) {
            return server_error();
        }
        return ok();
    }

    // The default sink, and if that cannot take a stream, the first other
    // sink that can.
    Status open_stream() {
        if (Status on_default = open_stream_on(nullptr); on_default) return on_default;
        const std::string failure = pa_strerror(pa_context_errno(context_.get()));
        for (const std::string& sink : other_sinks()) {
            if (open_stream_on(sink.c_str())) return ok();
        }
        return Error{"could not open the default output device (" + failure + ")"};
    }

    Status open_stream_on(const char* sink) {
        std::unique_ptr<pa_proplist, ProplistDeleter> about(pa_proplist_new());
        pa_proplist_sets(about.get(), PA_PROP_MEDIA_ROLE, "music");
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate_), 2};
        stream_.reset(pa_stream_new_with_proplist(context_.get(), product_name, &format, nullptr, about.get()));
        if (!stream_) return server_error();
        pa_stream_set_state_callback(stream_.get(), &PulseOutput::on_stream_state, this);
        pa_stream_set_write_callback(stream_.get(), &PulseOutput::on_writable, this);
        pa_stream_set_underflow_callback(stream_.get(), &PulseOutput::on_underflow, this);
        const auto bytes = [this](std::uint32_t millis) {
            return static_cast<std::uint32_t>(frames_in(rate_, millis) * kFrameBytes);
        };
        const pa_buffer_attr buffer{static_cast<std::uint32_t>(-1), bytes(kQueueMillis), bytes(kStartMillis),
                                    bytes(kRequestMillis), static_cast<std::uint32_t>(-1)};
        // No device named for the default: the server moves the stream
        // along when the desktop's default changes.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_.get(), sink, &buffer, flags, nullptr, nullptr) < 0) {
            stream_.reset();
            return server_error();
        }
        const bool ready = wait_for([&] {
            const pa_stream_state_t state = pa_stream_get_state(stream_.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!ready || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
            stream_.reset();
            return server_error();
        }
        return ok();
    }

    std::vector<std::string> other_sinks() {
        struct Listing {
            pa_threaded_mainloop* loop;
            std::vector<std::string> sinks;
        } listing{loop_.get(), {}};
        Operation list(pa_context_get_sink_info_list(
            context_.get(),
            [](pa_context*, const pa_sink_info* sink, int last, void* user) {
                auto& listing = *static_cast<Listing*>(user);
                if (last == 0 && sink != nullptr) listing.sinks.emplace_back(sink->name);
                pa_threaded_mainloop_signal(listing.loop, 0);
            },
            &listing));
        if (list) wait_for([&] { return pa_operation_get_state(list.get()) != PA_OPERATION_RUNNING; });
        return std::move(listing.sinks);
    }

    // Main loop locked: waits, letting the main loop run, until `done`, or
    // until the server connection has failed. True if done.
    template <typename Done>
    bool wait_for(Done&& done) {
        for (;;) {
            if (done()) return true;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return done();
            pa_threaded_mainloop_wait(loop_.get());
        }
    }

    // Main loop locked. Asks the server where it reads now; the answer
    // remixes. While one question is out, later changes need none of their
    // own: the answer mixes the sinks as they are then.
    void request_remix() {
        if (remix_pending_) return;
        Operation update(pa_stream_update_timing_info(stream_.get(), &PulseOutput::on_remix_timing, this));
        remix_pending_ = update != nullptr;
    }

    // Render thread, with the server's fresh timing (unless it failed to
    // come): everything written beyond the server's read position is
    // written again, from there on, with what the sinks give now; and, where
    // the server's device takes back what it has not played, what that
    // holds too. Only what the sinks have ready is written; the server and
    // libpulse count the rest as asked for again, and fill() gives it as it
    // comes.
    void remix(bool timed) noexcept {
        if (asleep_ || device_lost()) return;
        if (std::exchange(placing_, false)) mixer_.place();
        if (timed) {
            // Until it is known whether the device takes back what it holds,
            // only silence is written over it: lost there, it costs nothing.
            const bool reach =
                rewinds_ == Rewinds::Honoured || (rewinds_ == Rewinds::Unknown && mixer_.has_no_input());
            const std::size_t device = reach ? device_frames() : 0;
            const std::size_t frames = std::min(queued_frames() + device, remix_frames_);
            if (frames > 0) {
                if (reach && rewinds_ == Rewinds::Unknown && device > 0) start_probe(device);
                mixer_.rewind(frames);
                // At least a frame, so that the write index moves back.
                const std::size_t given = std::max<std::size_t>(1, std::min(frames, mixer_.ready_frames()));
                mixer_.set_heard_by(heard_by(given + (reach ? 0 : device_frames())));
                mixer_.render(remix_.get(), given);
                // Counted back from the end of what was written, so that the
                // server and libpulse agree on what is still asked for.
                const auto back = -static_cast<std::int64_t>(frames * kFrameBytes);
                pa_stream_write(stream_.get(), remix_.get(), given * kFrameBytes, nullptr, back, PA_SEEK_RELATIVE);
            }
        }
        fill();
    }

    // When `frames` from now on will have been heard.
    Mixer::Clock::time_point heard_by(std::size_t frames) const noexcept {
        return Mixer::Clock::now() + Mixer::play_time(frames, rate_);
    }

    // What the server holds and has not read yet: what was written less
    // where the server's last timing report had it reading, moved on by the
    // time since while it plays. Without a report, what it has not asked
    // for yet (which overstates it by up to a request period).
    std::size_t queued_frames() const noexcept {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing == nullptr || timing->write_index_corrupt || timing->read_index_corrupt) {
            const std::size_t writable = pa_stream_writable_size(stream_.get());
            const pa_buffer_attr* buffer = pa_stream_get_buffer_attr(stream_.get());
            if (buffer == nullptr || writable == static_cast<std::size_t>(-1)) return 0;
            return buffer->tlength > writable ? (buffer->tlength - writable) / kFrameBytes : 0;
        }
        const std::int64_t queued = timing->write_index - read_index_now(*timing);
        return queued > 0 ? static_cast<std::size_t>(queued) / kFrameBytes : 0;
    }

    // Where the server reads now, by its last report.
    std::int64_t read_index_now(const pa_timing_info& timing) const noexcept {
        std::int64_t read = timing.read_index;
        if (timing.playing) {
            const pa_usec_t since = pa_timeval_age(&timing.timestamp);
            read += static_cast<std::int64_t>(since * static_cast<pa_usec_t>(rate_) / PA_USEC_PER_SEC * kFrameBytes);
        }
        return read;
    }

    // What the server's device holds and has not played yet, by the last
    // report.
    std::size_t device_frames() const noexcept {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing == nullptr || !timing->playing) return 0;
        return static_cast<std::size_t>(timing->sink_usec * static_cast<pa_usec_t>(rate_) / PA_USEC_PER_SEC);
    }

    // Whether the device took back what it held shows in the next timing
    // report: a device that did reads again from where it was playing.
    void start_probe(std::size_t device) noexcept {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing == nullptr || timing->read_index_corrupt || probe_pending_) return;
        probe_read_ = read_index_now(*timing);
        pa_gettimeofday(&probe_at_);
        probe_back_ = static_cast<std::int64_t>(device * kFrameBytes);
        probe_pending_ = true;
    }

    void finish_probe(bool success) noexcept {
        probe_pending_ = false;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (!success || timing == nullptr || timing->read_index_corrupt || !timing->playing) return;
        const pa_usec_t since = pa_timeval_diff(&timing->timestamp, &probe_at_);
        const std::int64_t expected =
            probe_read_ + static_cast<std::int64_t>(since * static_cast<pa_usec_t>(rate_) / PA_USEC_PER_SEC * kFrameBytes);
        rewinds_ = timing->read_index < expected - probe_back_ / 2 ? Rewinds::Honoured : Rewinds::Ignored;
    }

    // While playing, the server's timing report is asked for again once it
    // is older than this, without waiting for it; while the stream sleeps,
    // nothing is asked.
    void refresh_timing() noexcept {
        if (timing_pending_) return;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing != nullptr && pa_timeval_age(&timing->timestamp) < kTimingMillis * PA_USEC_PER_MSEC) return;
        Operation update(pa_stream_update_timing_info(stream_.get(), &PulseOutput::on_timing, this));
        timing_pending_ = update != nullptr;
    }

    // Render thread, or the audio thread in wake(). Writes what the sinks
    // have for the server, and never silence in front of a sink's samples
    // still to come: a server that runs dry waits for them and plays them as
    // they come. When the sinks had less than asked for, the first decode
    // thread with more wakes the render thread.
    void fill() noexcept {
        if (asleep_ || device_lost()) return;
        const std::size_t writable = pa_stream_writable_size(stream_.get());
        if (writable == static_cast<std::size_t>(-1)) return;
        const std::size_t wanted = writable / kFrameBytes;
        if (wanted == 0) return;
        mixer_.want_samples();  // before looking, so that no arrival is missed
        const std::size_t ready = mixer_.ready_frames();
        if (ready >= wanted) mixer_.sated();
        refresh_timing();
        write(std::min(wanted, ready));
    }

    void write(std::size_t frames) noexcept {
        if (frames == 0) return;
        if (std::exchange(ran_dry_, false) && trace_) {
            trace_->post({.dry = false, .at = pa_rtclock_now(), .given = frames});
        }
        mixer_.set_heard_by(heard_by(queued_frames() + device_frames() + frames));
        while (frames > 0) {
            void* data = nullptr;
            std::size_t bytes = frames * kFrameBytes;
            if (pa_stream_begin_write(stream_.get(), &data, &bytes) < 0 || bytes < kFrameBytes) return;
            const std::size_t rendered = std::min(frames, bytes / kFrameBytes);
            mixer_.render(static_cast<float*>(data), rendered);
            if (pa_stream_write(stream_.get(), data, rendered * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            frames -= rendered;
        }
    }

    // The server lost its device or went away: the sinks stop with the
    // device's description, and the next Play opens the output anew.
    void lose_device() {
        asleep_ = true;
        report_device_lost(mixer_);
    }

    static void on_context_state(pa_context* context, void* user) {
        auto& self = *static_cast<PulseOutput*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self.opened_ != nullptr) self.lose_device();
        pa_threaded_mainloop_signal(self.loop_.get(), 0);
    }

    // Also called for a stream that fails to open: only the one that
    // opened reports the device's errors.
    static void on_stream_state(pa_stream* stream, void* user) {
        auto& self = *static_cast<PulseOutput*>(user);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && self.opened_ == stream) self.lose_device();
        if (pa_stream_get_state(stream) == PA_STREAM_READY) {
            self.opened_ = stream;
            // On the main loop's thread, which renders from here on.
            make_this_thread_realtime();
        }
        pa_threaded_mainloop_signal(self.loop_.get(), 0);
    }

    static void on_writable(pa_stream*, std::size_t, void* user) { static_cast<PulseOutput*>(user)->fill(); }

    static void on_wake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* user) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
        static_cast<PulseOutput*>(user)->fill();
    }

    // The server ran dry: a sink still waiting for its source refills
    // before it plays on.
    static void on_underflow(pa_stream*, void* user) {
        auto& self = *static_cast<PulseOutput*>(user);
        self.mixer_.ran_dry();
        self.ran_dry_ = true;
        if (self.trace_) {
            self.trace_->post({.dry = true, .at = pa_rtclock_now(), .ready = self.mixer_.ready_frames(),
                               .queued = self.queued_frames()});
        }
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
        auto& self = *static_cast<PulseOutput*>(user);
        if (info != nullptr && info->sample_spec.rate > 0) self.rate_ = static_cast<long>(info->sample_spec.rate);
        // PipeWire's server hands what it reads to its graph at once: no
        // device of its takes anything back.
        if (info != nullptr && info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr) {
            self.rewinds_ = Rewinds::Ignored;
        }
        pa_threaded_mainloop_signal(self.loop_.get(), 0);
    }

    static void on_timing(pa_stream*, int, void* user) { static_cast<PulseOutput*>(user)->timing_pending_ = false; }

    static void on_remix_timing(pa_stream*, int success, void* user) {
        auto& self = *static_cast<PulseOutput*>(user);
        self.remix_pending_ = false;
        self.remix(success != 0);
        if (self.probe_pending_) {
            Operation probe(pa_stream_update_timing_info(self.stream_.get(), &PulseOutput::on_probe_timing, &self));
            if (!probe) self.probe_pending_ = false;
        }
    }

    static void on_probe_timing(pa_stream*, int success, void* user) {
        static_cast<PulseOutput*>(user)->finish_probe(success != 0);
    }

    // Whether the server's device takes back what it holds and has not
    // played when the stream seeks back over it.
    enum class Rewinds { Unknown, Honoured, Ignored };

    // Declared first so that it outlives the stream that renders through it.
    Mixer mixer_{this};
    long rate_ = 48000;  // immutable once connected
    const EventFd wake_fd_{EFD_NONBLOCK};  // signalled by decode threads
    const std::unique_ptr<OutputTrace> trace_ = OutputTrace::from_environment();  // posted to by render

    // Guarded by the main loop's lock.
    bool asleep_ = true;
    pa_stream* opened_ = nullptr;       // the stream that reached READY
    // Sized when connected, and left as it comes: only what a remix
    // renders into it is ever touched.
    std::unique_ptr<float[]> remix_;
    std::size_t remix_frames_ = 0;
    pa_io_event* wake_event_ = nullptr;  // freed by the destructor
    Rewinds rewinds_ = Rewinds::Unknown;
    bool ran_dry_ = false;  // since the server's last underflow, nothing was written
    bool probe_pending_ = false;  // a remix seeked back over the device; its timing tells
    std::int64_t probe_read_ = 0;  // where the server read then, in bytes
    struct timeval probe_at_ {};
    std::int64_t probe_back_ = 0;  // how far the remix reached into the device, in bytes
    bool remix_pending_ = false;  // a timing question for a remix is out
    bool timing_pending_ = false;  // a timing question for fill() is out
    bool placing_ = false;        // the remix places the attached sink

    // Destroyed in reverse: the stream, then the context, then the loop
    // (which the destructor has stopped first).
    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> loop_;
    std::unique_ptr<pa_context, ContextDeleter> context_;
    std::unique_ptr<pa_stream, StreamDeleter> stream_;
};

}  // namespace

Expected<std::unique_ptr<AudioOutput>> open_pulse_output() { return PulseOutput::open(); }

}  // namespace kmr::audio
