// recording_audio.h: an AudioControl stand-in for the command tests. It
// records every message it is asked to post, and can be told to fail a post
// with a text or to throw. Beside it, the reports of `player_state`.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "audio_control.h"
#include "commands.h"

namespace kmr::shell::test {

class RecordingAudio final : public AudioControl {
public:
    struct Log {
        std::vector<audio::AudioCommand> posted;
        std::optional<std::string> fail_with;  // every post fails with this text
        bool throw_on_post = false;
    };

    explicit RecordingAudio(Log& log) : log_(log) {}

    Status play(std::string url, float volume) override { return post(audio::Play{std::move(url), volume}); }
    Status stop() override { return post(audio::Stop{}); }
    Status set_volume(float volume) override { return post(audio::SetVolume{volume}); }

private:
    Status post(audio::AudioCommand command) {
        if (log_.throw_on_post) throw std::runtime_error("engine fault");
        log_.posted.push_back(std::move(command));
        if (log_.fail_with) return Error{*log_.fail_with};
        return ok();
    }

    Log& log_;
};

// Every `player_state` report, in order.
struct RecordingReport {
    std::vector<host::MediaStatus> reports;
    StatusReport report() {
        return [this](const host::MediaStatus& status) { reports.push_back(status); };
    }
};

// For the calls whose reports a test does not look at.
inline const StatusReport no_report = [](const host::MediaStatus&) {};

}  // namespace kmr::shell::test
