// kalimora-audio: drives the audio engine from standard input, one command a
// line: "play URL VOLUME", "stop", "volume VOLUME". Prints the engine's lines
// and each Play's outcome ("outcome: playing", "outcome: failed: ...",
// "outcome: ended") on standard output. At end of input it releases the
// engine and exits once the audio thread has finished.
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "audio_handle.h"
#include "common/diagnostics.h"

namespace {

using kmr::Error;
using kmr::Status;
using kmr::audio::AudioHandle;
using kmr::audio::PlayOutcome;

void print_outcome(const PlayOutcome& outcome) {
    std::string line = std::string("outcome: ") + kmr::audio::to_string(outcome.state);
    if (!outcome.reason.empty()) line += ": " + outcome.reason;
    kmr::print_out(line);
}

std::optional<float> parse_volume(std::istringstream& words) {
    float volume = 0.0f;
    if (!(words >> volume)) return std::nullopt;
    return volume;
}

// Runs one input line; fails for a failed send or a line that is not a
// command.
Status run_command(AudioHandle& audio, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) return kmr::ok();  // blank line
    if (verb == "stop") return audio.stop();
    if (verb == "volume") {
        if (auto volume = parse_volume(words)) return audio.set_volume(*volume);
        return Error{"usage: volume VOLUME"};
    }
    if (verb == "play") {
        std::string url;
        words >> url;
        if (auto volume = parse_volume(words); volume && !url.empty()) return audio.play(url, *volume);
        return Error{"usage: play URL VOLUME"};
    }
    return Error{"unknown command: " + verb};
}

}  // namespace

int main() {
    std::promise<void> thread_ended;
    std::future<void> ended = thread_ended.get_future();
    auto audio = std::make_unique<AudioHandle>(kmr::audio::AudioEngineOptions{
        print_outcome, {}, [&thread_ended] { thread_ended.set_value(); }});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (Status ran = run_command(*audio, line); !ran) kmr::print_err(ran.error().message);
    }
    audio.reset();  // the audio thread sees the channel close
    ended.wait();
    return 0;
}
