// commands.cpp: argument reading and dispatch of the page commands.
#include "commands.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "product.h"

namespace kmr::shell {
namespace {

using Json = nlohmann::json;

template <class T>
using Read = std::variant<T, InvalidArgument>;

// The argument `key`, or what is wrong with it.
Read<const Json*> find_arg(const Json& args, const std::string& key,
                           bool (Json::*has_type)() const noexcept, std::string_view wanted) {
    if (!args.is_object() || !args.contains(key)) return InvalidArgument{key, "missing required key"};
    const Json& value = args.at(key);
    if (!(value.*has_type)())
        return InvalidArgument{key, "expected " + std::string(wanted) + ", found " + value.type_name()};
    return &value;
}

template <class T>
Read<T> read_arg(const Json& args, const std::string& key, bool (Json::*has_type)() const noexcept,
                 std::string_view wanted) {
    auto arg = find_arg(args, key, has_type, wanted);
    if (auto* invalid = std::get_if<InvalidArgument>(&arg)) return std::move(*invalid);
    return std::get<const Json*>(arg)->template get<T>();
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
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    return static_cast<float>(std::get<double>(volume));
}

CommandResult answer_of(std::optional<std::string> error) {
    if (error) return Rejection{std::move(*error)};
    return Answer{nullptr};
}

CommandResult audio_play(const Json& args, SharedAudio& audio, const StatusReport&) {
    auto url = read_string(args, "url");
    if (auto* invalid = std::get_if<InvalidArgument>(&url)) return std::move(*invalid);
    auto volume = read_volume(args);
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    return answer_of(audio.with_lock([&](AudioControl& control) {
        return control.play(std::move(std::get<std::string>(url)), std::get<float>(volume));
    }));
}

CommandResult audio_stop(const Json&, SharedAudio& audio, const StatusReport&) {
    return answer_of(audio.with_lock([](AudioControl& control) { return control.stop(); }));
}

CommandResult audio_set_volume(const Json& args, SharedAudio& audio, const StatusReport&) {
    auto volume = read_volume(args);
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    return answer_of(audio.with_lock(
        [&](AudioControl& control) { return control.set_volume(std::get<float>(volume)); }));
}

CommandResult get_version(const Json&, SharedAudio&, const StatusReport&) { return Answer{product_version}; }

// The page's state as the desktop's media controls show it: the volume as a
// fraction like the audio commands', the texts on air as the page shows
// them (empty while unknown), the programme segment as the album.
CommandResult player_state(const Json& args, SharedAudio&, const StatusReport& report) {
    auto playing = read_bool(args, "playing");
    if (auto* invalid = std::get_if<InvalidArgument>(&playing)) return std::move(*invalid);
    auto volume = read_number(args, "volume");
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    auto artist = read_string(args, "artist");
    if (auto* invalid = std::get_if<InvalidArgument>(&artist)) return std::move(*invalid);
    auto title = read_string(args, "title");
    if (auto* invalid = std::get_if<InvalidArgument>(&title)) return std::move(*invalid);
    auto segment = read_string(args, "segment");
    if (auto* invalid = std::get_if<InvalidArgument>(&segment)) return std::move(*invalid);
    host::MediaStatus status{.playing = std::get<bool>(playing),
                             .volume = std::get<double>(volume),
                             .title = std::move(std::get<std::string>(title)),
                             .artists = {},
                             .album = std::move(std::get<std::string>(segment))};
    if (auto& name = std::get<std::string>(artist); !name.empty()) status.artists.push_back(std::move(name));
    report(status);
    return Answer{nullptr};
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
            return Rejection{"command `" + std::string(name) + "` failed: " + failure.what()};
        } catch (...) {
            return Rejection{"command `" + std::string(name) + "` failed"};
        }
    }
    return NoSuchCommand{};
}

}  // namespace kmr::shell
