// thread_priority.h: raising the output's threads above ordinary work where
// the desktop allows it, so that a busy machine does not starve the sound.
#pragma once

namespace kmr::audio {

// Calling thread (the output's render thread, whose work per wake-up is
// small and bounded): real-time scheduling at a low priority, from the
// kernel where the process may ask for it, else from the desktop's
// RealtimeKit service. False, and nothing changed, where neither allows it.
bool make_this_thread_realtime();

// Calling thread (a sink's decode thread): a raised scheduling priority
// (a lower nice level), likewise. False where neither allows it.
bool raise_this_thread_priority();

}  // namespace kmr::audio
