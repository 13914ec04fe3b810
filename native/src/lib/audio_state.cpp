// audio_state.cpp: play outcomes as page events.
#include "audio_state.h"

#include <utility>

namespace kmr::shell {

// Turns each play outcome into a JSON object of state and reason, and emits it through the emitter
// that the returned callback owns.
nlohmann::json audio_state_payload(const audio::PlayOutcome& outcome) {
    return {{"state", audio::to_string(outcome.state)}, {"reason", outcome.reason}};
}

audio::OutcomeCallback forward_audio_state(host::Emitter events) {
    return [events = std::move(events)](const audio::PlayOutcome& outcome) {
        events.emit(audio_state_event, audio_state_payload(outcome));
    };
}

}  // namespace kmr::shell
