// engine_audio.cpp: AudioControl over the engine's AudioHandle.
#include "audio_control.h"

#include <utility>

namespace kmr::shell {

// Passes each audio operation straight on to the engine's handle and returns its Status unchanged,
// so volumes are neither checked nor altered on the way.
EngineAudio::EngineAudio(audio::OutcomeCallback on_outcome) : handle_(std::move(on_outcome)) {}

Status EngineAudio::play(std::string url, float volume) { return handle_.play(std::move(url), volume); }

Status EngineAudio::stop() { return handle_.stop(); }

Status EngineAudio::set_volume(float volume) { return handle_.set_volume(volume); }

}  // namespace kmr::shell
