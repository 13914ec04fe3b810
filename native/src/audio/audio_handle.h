// audio_handle.h: the native side's one way into the audio engine.
// AudioHandle owns the sending end of the command channel; creating it starts
// the detached audio thread. Its operations may be called from any thread
// (the shell serialises them behind one mutex) and never block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/result.h"

namespace kmr::audio {

// The message on the command channel, in this variant order.
struct Play {
    std::string url;
    float volume;
};
struct Stop {};
struct SetVolume {
    float volume;
};
using AudioCommand = std::variant<Play, Stop, SetVolume>;

// What became of one Play, reported once per Play that got past connecting
// or failed:
//  - Playing: the first decoded samples reached the output device;
//  - Failed:  the output could not be opened, or a connection, decoder or
//             sink error; `reason` is the description written on the
//             matching diagnostic line;
//  - Ended:   the stream ended or broke, or delivered no bytes for 30 s
//             while playing.
struct PlayOutcome {
    enum class State { Playing, Failed, Ended };
    State state;
    std::string reason;
};
const char* to_string(PlayOutcome::State state);

// Called on an engine thread (never the caller's): the receiver must hand the
// event over to its own thread and return quickly. Before the audio thread
// handles the next message it waits until a failed, stopped or replaced
// Play's outcomes have been delivered, so they never trail a later message's
// lines. Calls may still come after the AudioHandle is released, until the
// audio thread has ended (AudioEngineOptions::on_thread_end).
using OutcomeCallback = std::function<void(const PlayOutcome&)>;

class CommandSender;  // the sending end of the channel (audio_channel.h)
class AudioOutput;    // the output seam (audio_output.h)

// Opens the output stream when the audio thread starts, and again on each
// Play while there is none (an opening failed) or after its device was lost;
// returns the stream or the description of the failure. Runs on a thread of
// its own, so that an opening that never finishes cannot hold the audio
// thread. An exception it throws at start ends the audio thread.
using OpenOutput = std::function<Expected<std::unique_ptr<AudioOutput>>()>;

// How an AudioHandle's engine is wired.
struct AudioEngineOptions {
    OutcomeCallback on_outcome;
    OpenOutput open_output;               // empty: the system's default device
    std::function<void()> on_thread_end;  // runs last on the audio thread
    // An opening that has not finished by then counts as failed.
    std::chrono::milliseconds open_timeout{5000};
};

class AudioHandle {
public:
    // Creates the channel and starts the audio thread. Throws
    // std::system_error ("failed to spawn thread") when the thread cannot
    // be started.
    explicit AudioHandle(OutcomeCallback on_outcome = {});
    explicit AudioHandle(AudioEngineOptions options);
    ~AudioHandle();  // releases the sender: the audio thread then shuts down
    AudioHandle(const AudioHandle&) = delete;
    AudioHandle& operator=(const AudioHandle&) = delete;

    // Each queues one message and returns at once. Fails with e.g. "Failed to
    // send play command: sending on a closed channel".
    Status play(std::string url, float volume);
    Status stop();
    Status set_volume(float volume);

private:
    std::unique_ptr<CommandSender> sender;
};

}  // namespace kmr::audio
