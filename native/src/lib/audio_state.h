// audio_state.h: forwards what became of each play to the page as the bridge
// event `audio-state` with {"state": "playing"|"failed"|"ended", "reason"}.
// The callback runs on an engine thread; the host's Emitter hands the event
// to the main thread, so it reaches the page after the answer of the
// `audio_play` that caused it.
#pragma once

#include <nlohmann/json.hpp>

#include "audio_handle.h"
#include "host/page_bridge.h"

namespace kmr::shell {

inline constexpr const char* audio_state_event = "audio-state";

nlohmann::json audio_state_payload(const audio::PlayOutcome& outcome);

// The engine's outcome callback, emitting each outcome through `events`.
audio::OutcomeCallback forward_audio_state(host::Emitter events);

}  // namespace kmr::shell
