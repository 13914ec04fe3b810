// output/: the output stage. In: the render stage's mixed blocks. Out: sound
// on the system's default device, through PulseAudio (which PipeWire also
// serves) or ALSA, each on a render thread of its own.
//
// audio_output.h: the audio output seam: an output stream on the system's
// default device that sinks attach to. Each backend lives in a .cpp of its
// own (pulse_output.cpp, alsa_output.cpp); no platform type appears here.
// Used by the audio thread only; the stream renders on a thread of its own.
#pragma once

#include <memory>

#include "common/result.h"
#include "render/sink.h"

namespace kmr::audio {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Attaches a new sink at volume 1.0; a sleeping device stays asleep
    // until wake(). Fails only when the output is gone.
    virtual Expected<std::unique_ptr<Sink>> attach_sink() = 0;

    // The attached sink holds its first samples: they are to be the next
    // heard. The output places it (see MixInput::place) where the device
    // plays next: it starts the device's stream if it sleeps (rather than
    // earlier, when it would have queued silence while waiting for them),
    // or else mixes again what the device queues, from the sink's first
    // samples on. A device that cannot be started is marked lost.
    virtual void wake() = 0;

    // No sink is attached any more: what the device still queues is
    // dropped, and the device may sleep (a sound card or a headset powered
    // down) until the next wake().
    virtual void sleep() = 0;

    // A sink was released or its volume changed: what the device has queued
    // but not yet played is mixed again from the sinks as they are now, so
    // that the change is heard at once rather than after the queue. Never
    // waits on the device: the remix may follow a moment later, and one
    // remix covers every change made before it. An output whose queue is
    // short anyway may leave it to play out.
    virtual void remix_queued() = 0;

    // True once the device has failed for good (the sound server went away,
    // the device was unplugged): only a newly opened output plays again.
    virtual bool device_lost() const = 0;
};

// Opens one float32 stereo stream at the default device's preferred rate:
// on the PulseAudio server (which PipeWire also serves) when one answers,
// else through ALSA. If the default device cannot be opened, the first
// other output device that opens. The stream sleeps until woken. On
// failure, the description of why no device opened.
Expected<std::unique_ptr<AudioOutput>> open_default_output();

// The backends open_default_output() tries, in this order.
Expected<std::unique_ptr<AudioOutput>> open_pulse_output();
Expected<std::unique_ptr<AudioOutput>> open_alsa_output();

// What a backend reports when its device fails while running: the mixer
// stops its sinks with this description, and the error line is written.
inline constexpr const char* kDeviceFailure = "the audio device reported an error and stopped";
void report_device_lost(Mixer& mixer);

}  // namespace kmr::audio
