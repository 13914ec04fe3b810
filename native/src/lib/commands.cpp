// commands.cpp: argument reading and dispatch of the page commands.
#include "commands.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

namespace kmr::shell {
namespace {

using Json = nlohmann::json;

template <class T>
using Read = std::variant<T, Rejection>;

Rejection invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    return Rejection{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                     "`: " + std::string(why)};
}

// The argument `key`, or the rejection for a missing or ill-typed one.
Read<const Json*> find_arg(const Json& args, std::string_view key, std::string_view command,
                           bool (Json::*has_type)() const noexcept, std::string_view wanted) {
    const auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end())
        return invalid_args(key, command, "missing required key `" + std::string(key) + "`");
    if (!((*found).*has_type)())
        return invalid_args(key, command,
                            "expected " + std::string(wanted) + ", found " + found->type_name());
    return &*found;
}

Read<std::string> read_url(const Json& args, std::string_view command) {
    auto arg = find_arg(args, "url", command, &Json::is_string, "a string");
    if (auto* rejected = std::get_if<Rejection>(&arg)) return std::move(*rejected);
    return std::get<const Json*>(arg)->get<std::string>();
}

// Any JSON number, an integer included, is taken as its 32-bit float value.
Read<float> read_volume(const Json& args, std::string_view command) {
    auto arg = find_arg(args, "volume", command, &Json::is_number, "a number");
    if (auto* rejected = std::get_if<Rejection>(&arg)) return std::move(*rejected);
    return std::get<const Json*>(arg)->get<float>();
}

CommandResult answer_of(std::optional<std::string> error) {
    if (error) return Rejection{std::move(*error)};
    return Answer{nullptr};
}

CommandResult audio_play(const Json& args, SharedAudio& audio) {
    auto url = read_url(args, "audio_play");
    if (auto* rejected = std::get_if<Rejection>(&url)) return std::move(*rejected);
    auto volume = read_volume(args, "audio_play");
    if (auto* rejected = std::get_if<Rejection>(&volume)) return std::move(*rejected);
    return answer_of(audio.with_lock([&](AudioControl& control) {
        return control.play(std::move(std::get<std::string>(url)), std::get<float>(volume));
    }));
}

CommandResult audio_stop(const Json&, SharedAudio& audio) {
    return answer_of(audio.with_lock([](AudioControl& control) { return control.stop(); }));
}

CommandResult audio_set_volume(const Json& args, SharedAudio& audio) {
    auto volume = read_volume(args, "audio_set_volume");
    if (auto* rejected = std::get_if<Rejection>(&volume)) return std::move(*rejected);
    return answer_of(audio.with_lock(
        [&](AudioControl& control) { return control.set_volume(std::get<float>(volume)); }));
}

CommandResult get_version(const Json&, SharedAudio&) { return Answer{app_version}; }

struct Command {
    std::string_view name;
    CommandResult (*run)(const Json&, SharedAudio&);
};

constexpr std::array commands{
    Command{"audio_play", audio_play},
    Command{"audio_stop", audio_stop},
    Command{"audio_set_volume", audio_set_volume},
    Command{"get_version", get_version},
};

}  // namespace

CommandResult handle_command(std::string_view name, const nlohmann::json& args, SharedAudio& audio) {
    for (const auto& command : commands) {
        if (command.name != name) continue;
        try {
            return command.run(args, audio);
        } catch (const std::exception& failure) {
            return Rejection{"command `" + std::string(name) + "` failed: " + failure.what()};
        } catch (...) {
            return Rejection{"command `" + std::string(name) + "` failed"};
        }
    }
    return NoSuchCommand{};
}

}  // namespace kmr::shell
