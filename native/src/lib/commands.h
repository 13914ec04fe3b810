// commands.h: the page's commands (`audio_play`, `audio_stop`,
// `audio_set_volume`, `get_version`, and `player_state`, with which the page
// reports what it shows to the desktop's media controls). Runs on the main
// thread, inside the host's command dispatch; never lets an exception reach
// the host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/media_controls.h"
#include "shared_audio.h"

namespace kmr::shell {

// Why a command gave no answer.
struct CommandError {
    enum class Kind {
        Rejected,       // `message` is the text the page's promise is rejected with,
                        // "invalid args ..." for a missing or ill-typed argument
        NoSuchCommand,  // no command has the name
    };
    Kind kind;
    std::string message;
};

// The answer (null for the audio commands), or why there is none.
using CommandResult = Expected<nlohmann::json, CommandError>;

// Where the page's `player_state` reports go: the desktop's media controls.
using StatusReport = std::function<void(const host::MediaStatus&)>;

// Dispatches one call. Names match exactly; `args` is the JSON object of
// named arguments (any other JSON value counts as an object without keys).
// Arguments are read in the order `url`, `volume` (`player_state`: `playing`,
// `volume`, `artist`, `title`, `segment`); the first missing or ill-typed one
// rejects the call before the lock is taken or anything is reported.
CommandResult handle_command(std::string_view name, const nlohmann::json& args, SharedAudio& audio,
                             const StatusReport& report);

}  // namespace kmr::shell
