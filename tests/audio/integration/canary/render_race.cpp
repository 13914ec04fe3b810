// render_race.cpp: a deliberate data race between the output's render
// thread and another thread, for the ThreadSanitizer build only. A sink is
// attached, the stream woken and remixes asked for over and over, so the
// main loop's thread keeps reading the sink's render-side state, which this
// thread then writes without the main loop's lock. ThreadSanitizer must report it: if it does not, its
// suppressions hide the render side.
#include <chrono>
#include <cstdio>
#include <thread>

#include "output/audio_output.h"

int main() {
    using namespace kmr::audio;
    auto output = open_pulse_output();
    if (!output) {
        std::fprintf(stderr, "no output: %s\n", output.error().message.c_str());
        return 2;
    }
    auto sink = output.value()->attach_sink();
    if (!sink) return 2;
    output.value()->wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        output.value()->remix_queued();  // the render thread looks at the sink
        sink.value()->place();             // render side only: the race
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::puts("no race reported");
    return 0;
}
