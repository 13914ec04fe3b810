// audio_output.h: the audio output seam: an output stream on the system's
// default device that sinks attach to. The platform implementation lives in
// its own .cpp (cubeb_output.cpp); no platform type appears here.
// Used by the audio thread only; the stream renders on a thread of its own.
#pragma once

#include <memory>

#include "common/result.h"
#include "sink.h"

namespace kmr::audio {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Attaches a new sink at volume 1.0; a sleeping device stays asleep
    // until wake(). Fails only when the output is gone.
    virtual Expected<std::unique_ptr<Sink>> attach_sink() = 0;

    // Starts the device's stream if it sleeps. Waking once the attached sink
    // holds its first samples lets them play at once, rather than behind the
    // silence the device would have queued while waiting for them. A device
    // that cannot be started is marked lost.
    virtual void wake() = 0;

    // No sink is attached any more: the device may sleep (a sound card or a
    // headset powered down) until the next wake().
    virtual void sleep() = 0;

    // True once the device has failed for good (the sound server went away,
    // the device was unplugged): only a newly opened output plays again.
    virtual bool device_lost() const = 0;
};

// Opens one float32 stereo stream at the default device's preferred rate;
// if the default device cannot be opened, the first other output device
// that opens. The stream is started once, to know it plays, and then sleeps
// until woken. On failure, the description of the default
// device's failure.
Expected<std::unique_ptr<AudioOutput>> open_default_output();

}  // namespace kmr::audio
