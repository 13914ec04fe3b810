// engine_audio.cpp: AudioControl over the engine's AudioHandle.
#include "audio_control.h"

#include <utility>

namespace kmr::shell {

EngineAudio::EngineAudio(audio::OutcomeCallback on_outcome) : handle_(std::move(on_outcome)) {}

std::optional<std::string> EngineAudio::play(std::string url, float volume) {
    return handle_.play(std::move(url), volume);
}

std::optional<std::string> EngineAudio::stop() { return handle_.stop(); }

std::optional<std::string> EngineAudio::set_volume(float volume) { return handle_.set_volume(volume); }

}  // namespace kmr::shell
