// audio_thread.cpp: the message loop and the handling of Play, Stop and
// SetVolume, with their diagnostic lines.
#include "audio_thread.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "output/audio_output.h"
#include "common/diagnostics.h"
#include "net/http_client.h"
#include "net/buffered_source.h"
#include "decode/mp3_decoder.h"
#include "outcome_reporter.h"
#include "net/resuming_body.h"
#include "render/volume.h"

namespace kmr::audio {

namespace {

constexpr const char* kPanicLine = "[KMR] Audio thread caught panic: Any { .. }";

constexpr const char* kOpenFailedPrefix = "[KMR] Failed to open audio output: ";

using OpenResult = Expected<std::unique_ptr<AudioOutput>>;

// A Play or Stop waiting in the channel makes a silent connection give way.
bool supersedes(const AudioCommand& command) { return !std::holds_alternative<SetVolume>(command); }

// A Play that finds this many Plays or Stops already waiting behind it is
// skipped: commands are coming faster than streams open (an Icecast server
// sends its first bytes some 0.3 s after the request), and the stream would
// be ended before it could be heard. Opening each in turn would leave the
// sound ever further behind the listener's last press. One waiting command,
// as in a quick play-then-stop, still finds the Play carried out.
constexpr std::size_t kPlaysOvertakenBy = 2;

// How long a new stream may take to queue its first samples before the
// device is started anyway (a burst from the server takes a few ms).
constexpr auto kPrimingWait = std::chrono::milliseconds(250);
constexpr auto kPrimingPoll = std::chrono::milliseconds(1);

// Opens the output on a thread of its own and waits at most `timeout` for
// it. An opening that overruns is left to finish on its own thread, which
// then releases whatever it opened; the caller goes on with the failure.
OpenResult open_within(const OpenOutput& open, std::chrono::milliseconds timeout) {
    auto result = std::make_shared<std::promise<OpenResult>>();
    std::future<OpenResult> opened = result->get_future();
    std::thread([result, open] {
        try {
            result->set_value(open ? open() : open_default_output());
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    }).detach();
    if (opened.wait_for(timeout) != std::future_status::ready) {
        return Error{"opening the output did not finish within " + std::to_string(timeout.count()) + " ms"};
    }
    return opened.get();
}

class AudioThread {
public:
    AudioThread(CommandReceiver receiver, AudioEngineOptions& options)
        : reporter_(std::move(options.on_outcome)),
          receiver_(std::move(receiver)),
          open_output_(std::move(options.open_output)),
          open_timeout_(options.open_timeout) {}

    // The loop; returns once the channel has closed. An output that cannot
    // be opened at start (the sound server not up yet, a headset not
    // plugged in) is reported and then tried again by each Play, so that
    // the player sounds once there is somewhere to play.
    void run() {
        if (Status opened = ensure_output(); !opened) print_err(kOpenFailedPrefix + opened.error().message);
        while (std::optional<AudioCommand> command = receiver_.receive()) {
            try {
                std::visit([this](auto& message) { handle(message); }, *command);
            } catch (...) {
                recover();
            }
        }
        print_out("[KMR] Audio channel closed, shutting down audio thread");
        release_current();
    }

private:
    void handle(const Stop&) {
        release_current();
        print_out("[KMR] Audio stopped");
        let_output_sleep();
    }

    // Volume changes queued one behind another are heard as one: each
    // command waiting behind this one remixes anyway.
    void handle(const SetVolume& message) {
        if (!current_sink_) return;
        current_sink_->set_volume(clamp_volume(message.volume));
        if (!receiver_.any_waiting([](const AudioCommand&) { return true; })) output_->remix_queued();
    }

    void handle(const Play& message) {
        release_current();
        if (receiver_.count_waiting(supersedes) >= kPlaysOvertakenBy) {
            // Nothing is reported: as for a Play stopped before it sounded.
            print_out("[KMR] Skipping stream, newer commands are waiting: " + message.url);
            return;
        }
        play_unreported_ = true;
        if (Status opened = ensure_output(); !opened) return fail(kOpenFailedPrefix, opened.error());
        print_out("[KMR] Connecting to stream: " + message.url);
        std::stop_source transfer;
        auto got = http_get(message.url, {transfer.get_token(), [this] { return receiver_.any_waiting(supersedes); }});
        if (!got) return fail("[KMR] Stream connection error: ", got.error());
        HttpResponse& response = got.value();
        print_out("[KMR] Connected! Status: " + std::to_string(response.status));
        if (response.content_type) print_out("[KMR] Stream content-type: " + *response.content_type);

        auto held = std::make_unique<ResumingBody>(message.url, std::move(response), transfer,
                                                   [this] { return receiver_.any_waiting(supersedes); });
        ResumingBody& body = *held;
        auto source = std::make_unique<BufferedSource>(HttpStreamReader(std::move(held)));
        print_out("[KMR] Creating MP3 decoder...");
        auto decoder = Mp3Decoder::open(std::move(source));
        if (!decoder) return fail("[KMR] MP3 decoder error: ", decoder.error());
        print_out("[KMR] MP3 decoder created successfully");

        auto sink = output_->attach_sink();
        if (!sink) return fail("[KMR] Sink error: ", sink.error());
        std::unique_ptr<Sink>& next = sink.value();
        next->set_volume(clamp_volume(message.volume));
        // From here on the body is read on the sink's decode thread, and a
        // resume lasts while the sink's ring plays.
        body.set_abandon_check({});
        body.set_held_until([&sink = *next] { return sink.ring_dry_at(); });
        // Announced before decoding starts, so that its outcomes follow the line.
        print_out("[KMR] Audio playing at volume " + volume_percent(message.volume) + "%");
        std::shared_ptr<PlayTrack> track = reporter_.watch();
        play_unreported_ = false;
        next->append(std::move(decoder).value(), std::move(transfer), track,
                     [this, track](const std::string& reason) { reporter_.ended(track, reason); });
        wait_until_primed(*next);
        output_->wake();
        current_sink_ = std::move(next);
        current_track_ = std::move(track);
    }

    // Gives the sink's decode thread a moment to queue the first samples, so
    // that the device starts on sound rather than silence. A slow network
    // or a newer command ends the wait early; the sink then starts sounding
    // once its prebuffer is full, as the device plays.
    void wait_until_primed(const Sink& sink) {
        const auto deadline = std::chrono::steady_clock::now() + kPrimingWait;
        while (!sink.primed() && !receiver_.any_waiting(supersedes) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPrimingPoll);
    }

    // After its device was lost (the sound server restarted, a headset was
    // unplugged), or when it could not be opened before, the output is
    // opened anew, within the same bound as at start.
    Status ensure_output() {
        if (output_ && !output_->device_lost()) return ok();
        output_.reset();
        OpenResult opened = open_within(open_output_, open_timeout_);
        if (!opened) return opened.error();
        output_ = std::move(opened).value();
        return ok();
    }

    void fail(const char* prefix, const Error& failure) {
        print_err(prefix + failure.message);
        reporter_.failed(failure.message);
        play_unreported_ = false;
        let_output_sleep();
    }

    // Once nothing is attached, the device need not stay awake.
    void let_output_sleep() {
        if (output_ && !current_sink_) output_->sleep();
    }

    // After a failure escaped the handling of one message.
    void recover() {
        print_err(kPanicLine);
        release_current();
        if (play_unreported_) reporter_.failed(std::string(kPanicLine).substr(6));
        play_unreported_ = false;
    }

    // What the device still queues of the released sink is silenced too.
    void release_current() {
        if (!current_sink_) return;
        current_sink_.reset();  // stops it and ends its connection and thread
        reporter_.release(std::exchange(current_track_, nullptr));
        output_->remix_queued();
    }

    // All audio thread only. The reporter is declared first so that it
    // outlives the sinks whose decode threads report to it.
    OutcomeReporter reporter_;
    CommandReceiver receiver_;
    const OpenOutput open_output_;
    const std::chrono::milliseconds open_timeout_;
    std::unique_ptr<AudioOutput> output_;  // null after a failed opening, until one succeeds
    std::unique_ptr<Sink> current_sink_;
    std::shared_ptr<PlayTrack> current_track_;
    bool play_unreported_ = false;  // a Play is being handled and has no outcome yet
};

// Runs the thread's work; `receiver` is released when it returns.
void serve(CommandReceiver receiver, AudioEngineOptions& options) {
    AudioThread thread(std::move(receiver), options);
    thread.run();
}

}  // namespace

void run_audio_thread(CommandReceiver receiver, AudioEngineOptions options) {
    try {
        serve(std::move(receiver), options);
    } catch (...) {
        // A failure outside the per-message guard ends this thread only.
    }
    if (options.on_thread_end) options.on_thread_end();
}

}  // namespace kmr::audio
