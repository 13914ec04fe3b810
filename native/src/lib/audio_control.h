// audio_control.h: the seam between the page commands and the audio engine.
// AudioControl is what a command may do with the one audio controller;
// EngineAudio is the real one, owning kmr::audio::AudioHandle. Called on the
// main thread only, always under SharedAudio's lock.
#pragma once

#include <string>

#include "audio_handle.h"
#include "common/result.h"

namespace kmr::shell {

class AudioControl {
public:
    virtual ~AudioControl() = default;
    // Each posts one message and returns at once; a failure's text is what
    // the page is answered with.
    virtual Status play(std::string url, float volume) = 0;
    virtual Status stop() = 0;
    virtual Status set_volume(float volume) = 0;
};

class EngineAudio final : public AudioControl {
public:
    // Starts the audio thread; `on_outcome` runs on an engine thread.
    explicit EngineAudio(audio::OutcomeCallback on_outcome);

    Status play(std::string url, float volume) override;
    Status stop() override;
    Status set_volume(float volume) override;

private:
    audio::AudioHandle handle_;
};

}  // namespace kmr::shell
