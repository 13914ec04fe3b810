// audio_handle.cpp: creating the channel and the detached audio thread, and
// the three sends with their error texts.
#include "audio_handle.h"

#include <string_view>
#include <system_error>
#include <thread>

#include "audio_channel.h"
#include "audio_thread.h"
#include "net/http_client.h"

namespace kmr::audio {

namespace {

// Succeeds once the command is queued, not once it is carried out. It fails only after the
// receiving end has been destroyed; the command handed back is then dropped and only the text is
// kept.
Status send(CommandSender& sender, AudioCommand command, std::string_view prefix) {
    if (!sender.send(std::move(command))) return Error{std::string(prefix) + kClosedChannel};
    return ok();
}

}  // namespace

const char* to_string(PlayOutcome::State state) {
    switch (state) {
        case PlayOutcome::State::Playing:
            return "playing";
        case PlayOutcome::State::Failed:
            return "failed";
        case PlayOutcome::State::Ended:
            return "ended";
    }
    // Reached only by a value outside the three enumerators.
    return "unknown";
}

AudioHandle::AudioHandle(OutcomeCallback on_outcome) : AudioHandle(AudioEngineOptions{std::move(on_outcome), {}, {}}) {}

AudioHandle::AudioHandle(AudioEngineOptions options) {
    (void)init_http_client();  // a failure is reported by each Play
    auto [channel_sender, receiver] = make_command_channel();
    try {
        // Both arguments are moved into the thread's own storage, so the detached thread never
        // refers back to this handle and may outlive it.
        std::thread(run_audio_thread, std::move(receiver), std::move(options)).detach();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "failed to spawn thread");
    }
    sender = std::move(channel_sender);
}

// Defaulted here because unique_ptr needs the complete CommandSender to delete it, and the header
// only declares that class. Commands already queued are still received before the loop sees the
// channel closed.
AudioHandle::~AudioHandle() = default;

Status AudioHandle::play(std::string url, float volume) {
    return send(*sender, Play{std::move(url), volume}, "Failed to send play command: ");
}

Status AudioHandle::stop() { return send(*sender, Stop{}, "Failed to send stop command: "); }

// The volume is queued unchecked; the audio thread clamps it, and ignores the command if no sink
// is current.
Status AudioHandle::set_volume(float volume) {
    return send(*sender, SetVolume{volume}, "Failed to send volume command: ");
}

}  // namespace kmr::audio
