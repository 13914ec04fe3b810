// thread_priority.h: raising the output's threads above ordinary work where
// the desktop allows it, so that a busy machine does not starve the sound.
#pragma once

namespace kmr::audio {

// Calling thread (the output's render thread, whose work per wake-up is
// small and bounded): real-time scheduling at a low priority, from the
// kernel where the process may ask for it, else from the desktop's
// RealtimeKit service. Nothing changes where neither allows it.
void make_this_thread_realtime();

// Calling thread (a sink's decode thread): a raised scheduling priority
// (a lower nice level), likewise.
void raise_this_thread_priority();

}  // namespace kmr::audio
