// audio_output.cpp: the choice between the output backends, and what they
// share when a device fails.
#include "output/audio_output.h"

#include <string>

#include "common/diagnostics.h"

namespace kmr::audio {

Expected<std::unique_ptr<AudioOutput>> open_default_output() {
    Expected<std::unique_ptr<AudioOutput>> pulse = open_pulse_output();
    if (pulse) return pulse;
    Expected<std::unique_ptr<AudioOutput>> alsa = open_alsa_output();
    if (alsa) return alsa;
    return Error{pulse.error().message + "; " + alsa.error().message};
}

void report_device_lost(Mixer& mixer) {
    if (mixer.device_lost() != nullptr) return;
    mixer.mark_device_lost(kDeviceFailure);
    print_err(std::string("an error occurred on output stream: ") + kDeviceFailure);
}

}  // namespace kmr::audio
