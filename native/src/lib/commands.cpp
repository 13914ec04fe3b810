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

Read<std::string> read_url(const Json& args) {
    auto arg = find_arg(args, "url", &Json::is_string, "a string");
    if (auto* invalid = std::get_if<InvalidArgument>(&arg)) return std::move(*invalid);
    return std::get<const Json*>(arg)->get<std::string>();
}

// Any JSON number, an integer included, is taken as its 32-bit float value.
Read<float> read_volume(const Json& args) {
    auto arg = find_arg(args, "volume", &Json::is_number, "a number");
    if (auto* invalid = std::get_if<InvalidArgument>(&arg)) return std::move(*invalid);
    return std::get<const Json*>(arg)->get<float>();
}

CommandResult answer_of(std::optional<std::string> error) {
    if (error) return Rejection{std::move(*error)};
    return Answer{nullptr};
}

CommandResult audio_play(const Json& args, SharedAudio& audio) {
    auto url = read_url(args);
    if (auto* invalid = std::get_if<InvalidArgument>(&url)) return std::move(*invalid);
    auto volume = read_volume(args);
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    return answer_of(audio.with_lock([&](AudioControl& control) {
        return control.play(std::move(std::get<std::string>(url)), std::get<float>(volume));
    }));
}

CommandResult audio_stop(const Json&, SharedAudio& audio) {
    return answer_of(audio.with_lock([](AudioControl& control) { return control.stop(); }));
}

CommandResult audio_set_volume(const Json& args, SharedAudio& audio) {
    auto volume = read_volume(args);
    if (auto* invalid = std::get_if<InvalidArgument>(&volume)) return std::move(*invalid);
    return answer_of(audio.with_lock(
        [&](AudioControl& control) { return control.set_volume(std::get<float>(volume)); }));
}

CommandResult get_version(const Json&, SharedAudio&) { return Answer{product_version}; }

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
