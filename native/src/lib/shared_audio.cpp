// shared_audio.cpp: the lock around the audio controller, with poisoning.
#include "shared_audio.h"

#include <utility>

namespace kmr::shell {

SharedAudio::SharedAudio(std::unique_ptr<AudioControl> audio) : audio_(std::move(audio)) {}

Status SharedAudio::with_lock(const Operation& op) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Error{poisoned_lock_text};
    try {
        return op(*audio_);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace kmr::shell
