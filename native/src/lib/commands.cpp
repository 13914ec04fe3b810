// commands.cpp: argument reading and dispatch of the page commands.
#include "commands.h"

#include <array>
#include <exception>
#include <utility>

#include "product.h"

namespace kmr::shell {
namespace {

using Json = nlohmann::json;

template <class T>
using Read = Expected<T, CommandError>;

CommandError invalid_argument(const std::string& key, std::string problem) {
    return {CommandError::Kind::InvalidArgument, std::move(problem), key};
}

// The argument `key`, or what is wrong with it.
Read<const Json*> find_arg(const Json& args, const std::string& key,
                           bool (Json::*has_type)() const noexcept, std::string_view wanted) {
    if (!args.is_object() || !args.contains(key)) return invalid_argument(key, "missing required key");
    const Json& value = args.at(key);
    if (!(value.*has_type)())
        return invalid_argument(key, "expected " + std::string(wanted) + ", found " + value.type_name());
    return &value;
}

template <class T>
Read<T> read_arg(const Json& args, const std::string& key, bool (Json::*has_type)() const noexcept,
                 std::string_view wanted) {
    auto arg = find_arg(args, key, has_type, wanted);
    if (!arg) return arg.error();
    return arg.value()->template get<T>();
}

Read<std::string> read_string(const Json& args, const std::string& key) {
    return read_arg<std::string>(args, key, &Json::is_string, "a string");
}

Read<bool> read_bool(const Json& args, const std::string& key) {
    return read_arg<bool>(args, key, &Json::is_boolean, "a boolean");
}

Read<double> read_number(const Json& args, const std::string& key) {
    return read_arg<double>(args, key, &Json::is_number, "a number");
}

// Any JSON number, an integer included, is taken as its 32-bit float value.
Read<float> read_volume(const Json& args) {
    auto volume = read_number(args, "volume");
    if (!volume) return volume.error();
    return static_cast<float>(volume.value());
}

CommandError rejection(std::string message) { return {CommandError::Kind::Rejected, std::move(message), {}}; }

CommandResult answer_of(const Status& posted) {
    if (!posted) return rejection(posted.error().message);
    return Json(nullptr);
}

CommandResult audio_play(const Json& args, SharedAudio& audio, const StatusReport&) {
    auto url = read_string(args, "url");
    if (!url) return url.error();
    auto volume = read_volume(args);
    if (!volume) return volume.error();
    return answer_of(audio.with_lock([&](AudioControl& control) {
        return control.play(std::move(url).value(), volume.value());
    }));
}

CommandResult audio_stop(const Json&, SharedAudio& audio, const StatusReport&) {
    return answer_of(audio.with_lock([](AudioControl& control) { return control.stop(); }));
}

CommandResult audio_set_volume(const Json& args, SharedAudio& audio, const StatusReport&) {
    auto volume = read_volume(args);
    if (!volume) return volume.error();
    return answer_of(audio.with_lock([&](AudioControl& control) { return control.set_volume(volume.value()); }));
}

CommandResult get_version(const Json&, SharedAudio&, const StatusReport&) { return Json(product_version); }

// The page's state as the desktop's media controls show it: the volume as a
// fraction like the audio commands', the texts on air as the page shows
// them (empty while unknown), the programme segment as the album.
CommandResult player_state(const Json& args, SharedAudio&, const StatusReport& report) {
    auto playing = read_bool(args, "playing");
    if (!playing) return playing.error();
    auto volume = read_number(args, "volume");
    if (!volume) return volume.error();
    auto artist = read_string(args, "artist");
    if (!artist) return artist.error();
    auto title = read_string(args, "title");
    if (!title) return title.error();
    auto segment = read_string(args, "segment");
    if (!segment) return segment.error();
    host::MediaStatus status{.playing = playing.value(),
                             .volume = volume.value(),
                             .title = std::move(title).value(),
                             .artists = {},
                             .album = std::move(segment).value()};
    if (std::string& name = artist.value(); !name.empty()) status.artists.push_back(std::move(name));
    report(status);
    return Json(nullptr);
}

struct Command {
    std::string_view name;
    CommandResult (*run)(const Json&, SharedAudio&, const StatusReport&);
};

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
            return command.run(args, audio, report);
        } catch (const std::exception& failure) {
            return rejection("command `" + std::string(name) + "` failed: " + failure.what());
        } catch (...) {
            return rejection("command `" + std::string(name) + "` failed");
        }
    }
    return CommandError{CommandError::Kind::NoSuchCommand, {}, {}};
}

}  // namespace kmr::shell
