// audio_thread.h: the audio thread's entry. The thread owns the receiving
// end of the command channel, the output stream and the current sink, and
// handles one message at a time until the channel closes.
#pragma once

#include "audio_channel.h"
#include "audio_handle.h"

namespace kmr::audio {

// Thread entry: opens the output, then handles messages until the sending
// end is gone, also when the output could not be opened (each Play then
// tries again). Returns when the thread's work is over.
void run_audio_thread(CommandReceiver receiver, AudioEngineOptions options);

}  // namespace kmr::audio
