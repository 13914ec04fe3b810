// commands.cpp: argument reading and dispatch of the page commands.
#include "commands.h"

#include <array>
#include <exception>
#include <utility>

#include "host/call_args.h"
#include "product.h"

namespace kmr::shell {
namespace {

using Json = nlohmann::json;

// Any JSON number, an integer included, is taken as its 32-bit float value.
Expected<float> read_volume(const host::CallArgs& args) {
    // No range check happens here: 1.7 goes on as 1.7f, and the clamp is left to the audio side.
    auto volume = args.number("volume");
    if (!volume) return volume.error();
    return static_cast<float>(volume.value());
}

// The text given here is what the page's promise is rejected with.
CommandError rejection(std::string message) { return {CommandError::Kind::Rejected, std::move(message)}; }
CommandError rejection(const Error& error) { return rejection(error.message); }

// Takes both kinds of failure `with_lock` can return, the controller's own error and the poisoned
// lock, and turns either into a rejection. Success has no value to hand over, so the page gets
// null.
CommandResult answer_of(const Status& posted) {
    if (!posted) return rejection(posted.error());
    return Json(nullptr);
}

CommandResult audio_play(const host::CallArgs& args, SharedAudio& audio, const StatusReport&) {
    auto url = args.string("url");
    if (!url) return rejection(url.error());
    auto volume = read_volume(args);
    if (!volume) return rejection(volume.error());
    return answer_of(audio.with_lock([&](AudioControl& control) {
        // `url` may be moved out through the reference because `with_lock` runs the operation at
        // most once, and before it returns.
        return control.play(std::move(url).value(), volume.value());
    }));
}

CommandResult audio_stop(const host::CallArgs&, SharedAudio& audio, const StatusReport&) {
    return answer_of(audio.with_lock([](AudioControl& control) { return control.stop(); }));
}

CommandResult audio_set_volume(const host::CallArgs& args, SharedAudio& audio, const StatusReport&) {
    auto volume = read_volume(args);
    if (!volume) return rejection(volume.error());
    return answer_of(audio.with_lock([&](AudioControl& control) { return control.set_volume(volume.value()); }));
}

// Takes no lock, so the version is answered even while the audio lock is poisoned.
CommandResult get_version(const host::CallArgs&, SharedAudio&, const StatusReport&) { return Json(product_version); }

// The page's state as the desktop's media controls show it: the volume as a
// fraction like the audio commands', the texts on air as the page shows
// them (empty while unknown), the programme segment as the album.
CommandResult player_state(const host::CallArgs& args, SharedAudio&, const StatusReport& report) {
    auto playing = args.boolean("playing");
    if (!playing) return rejection(playing.error());
    // Read directly rather than with `read_volume`, so the value is not narrowed to float on its
    // way to the media controls.
    auto volume = args.number("volume");
    if (!volume) return rejection(volume.error());
    auto artist = args.string("artist");
    if (!artist) return rejection(artist.error());
    auto title = args.string("title");
    if (!title) return rejection(title.error());
    auto segment = args.string("segment");
    if (!segment) return rejection(segment.error());
    host::MediaStatus status{.playing = playing.value(),
                             .volume = volume.value(),
                             .title = std::move(title).value(),
                             .artists = {},
                             .album = std::move(segment).value()};
    // An empty artist leaves the list empty instead of adding one empty name: "" gives {}, "Ann"
    // gives {"Ann"}.
    if (std::string& name = artist.value(); !name.empty()) status.artists.push_back(std::move(name));
    // Reached only when all five arguments were read, so a rejected call leaves the shown state as
    // it was.
    report(status);
    return Json(nullptr);
}

struct Command {
    std::string_view name;
    CommandResult (*run)(const host::CallArgs&, SharedAudio&, const StatusReport&);
};

// The array's length follows from the entries, so a new command needs just its line here. The
// first match wins in `handle_command`, so names must stay unique.
constexpr std::array commands{
    Command{"audio_play", audio_play},
    Command{"audio_stop", audio_stop},
    Command{"audio_set_volume", audio_set_volume},
    Command{"get_version", get_version},
    Command{"player_state", player_state},
};

}  // namespace

CommandResult handle_command(std::string_view name, const nlohmann::json& args, SharedAudio& audio,
                             const StatusReport& report) {
    for (const auto& command : commands) {
        if (command.name != name) continue;
        try {
            // The `CallArgs` is a temporary that lives until `run` returns; a handler must not
            // keep a reference to it.
            return command.run(host::CallArgs(args, "command `" + std::string(name) + "`"), audio, report);
        } catch (const std::exception& failure) {
            // An exception "boom" in `audio_stop` becomes "command `audio_stop` failed: boom". If
            // it was thrown under the audio lock, `with_lock` has already poisoned it, and later
            // audio commands are rejected too.
            return rejection("command `" + std::string(name) + "` failed: " + failure.what());
        } catch (...) {
            // Something thrown that is not a std::exception has no text to add, but must still not
            // reach the host.
            return rejection("command `" + std::string(name) + "` failed");
        }
    }
    return CommandError{CommandError::Kind::NoSuchCommand, {}};
}

}  // namespace kmr::shell
