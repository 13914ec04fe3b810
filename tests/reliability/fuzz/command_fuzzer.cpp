// command_fuzzer.cpp: arbitrary command names and argument JSON into the page
// command handler, over a recording stand-in for the audio controller. The
// input is "<name>\n<json>"; one leading byte picks whether posting fails.
// Checks the dispatch rules: only the five exact names answer, arguments are
// read in their order, a rejected call posts and reports nothing, an accepted
// audio command posts exactly its one message with the values passed
// unchanged, an accepted `player_state` posts nothing and reports once.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "commands.h"
#include "product.h"
#include "recording_audio.h"

namespace {

using kmr::shell::CommandError;
using kmr::shell::CommandResult;
using kmr::shell::test::RecordingAudio;
using kmr::shell::test::RecordingReport;
using Json = nlohmann::json;
namespace audio = kmr::audio;

// Serves both as the failure injected into the log and as the exact message expected back, so the
// handler must pass it on unaltered.
constexpr const char* kClosed = "Failed to send play command: sending on a closed channel";

// Aborting, unlike `assert`, still works under NDEBUG, and the fuzzer keeps the input that caused
// it.
void require(bool holds) {
    if (!holds) std::abort();
}

// The order matters: `at` throws on a non-object or a missing key, so it runs only after both
// checks.
bool has(const Json& args, const char* key, bool (Json::*type)() const noexcept) {
    return args.is_object() && args.contains(key) && (args.at(key).*type)();
}

// Compares bits because `==` would accept 0.0 for -0.0, and volumes must arrive unchanged.
bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool failed_as(const CommandResult& result, CommandError::Kind kind) {
    return !result.has_value() && result.error().kind == kind;
}

// The first argument, in reading order, that is missing or ill-typed.
const char* first_invalid(std::string_view name, const Json& args) {
    // The checks follow the reading order, so `{}` yields "playing" even though every other key is
    // missing too.
    if (name == "player_state") {
        if (!has(args, "playing", &Json::is_boolean)) return "playing";
        if (!has(args, "volume", &Json::is_number)) return "volume";
        for (const char* key : {"artist", "title", "segment"})
            if (!has(args, key, &Json::is_string)) return key;
        return nullptr;
    }
    // For `audio_play`, `{}` yields "url" and `{"url":"x"}` yields "volume". Integers count as
    // numbers, so a volume of 1 is valid.
    if (name == "audio_play" && !has(args, "url", &Json::is_string)) return "url";
    if ((name == "audio_play" || name == "audio_set_volume") && !has(args, "volume", &Json::is_number))
        return "volume";
    return nullptr;
}

// Call only once `first_invalid` has returned null; otherwise the `at` and `get` calls here could
// throw.
void check_posted(std::string_view name, const Json& args, const RecordingAudio::Log& log) {
    require(log.posted.size() == 1);
    const audio::AudioCommand& posted = log.posted.front();
    if (name == "audio_stop") return require(std::holds_alternative<audio::Stop>(posted));
    const float volume = args.at("volume").get<float>();
    if (name == "audio_set_volume") {
        const auto* set = std::get_if<audio::SetVolume>(&posted);
        return require(set != nullptr && same_float(set->volume, volume));
    }
    const auto* play = std::get_if<audio::Play>(&posted);
    require(play != nullptr && play->url == args.at("url").get<std::string>() && same_float(play->volume, volume));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    // Only the lowest bit counts: 0 and 2 let posting succeed, 1 and 3 make it fail.
    const bool posts_fail = bytes[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const std::size_t newline = text.find('\n');
    const std::string_view name = text.substr(0, newline);
    // Without a newline the name is the whole text. The test for `npos` is needed because `npos +
    // 1` wraps to 0, which would reuse the name as JSON.
    const std::string_view json_text = newline == std::string_view::npos ? "" : text.substr(newline + 1);
    // Malformed JSON becomes a discarded value, which is not an object, so `has` is false for
    // every key. `audio_stop` followed by `{` must therefore still post its message.
    const Json args = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);

    // Declared before `shared` so that it is destroyed after the recorder that uses it.
    RecordingAudio::Log log;
    if (posts_fail) log.fail_with = kClosed;
    kmr::shell::SharedAudio shared(std::make_unique<RecordingAudio>(log));
    RecordingReport report;
    const CommandResult result = kmr::shell::handle_command(name, args, shared, report.report());

    const bool known = name == "audio_play" || name == "audio_stop" || name == "audio_set_volume" ||
                       name == "get_version" || name == "player_state";
    // `require` returns void, so the comma expression supplies the 0 to return.
    if (!known) return require(failed_as(result, CommandError::Kind::NoSuchCommand) && log.posted.empty()), 0;
    if (name != "player_state") require(report.reports.empty());
    if (name == "get_version") {
        return require(result.has_value() && result.value() == kmr::product_version && log.posted.empty()), 0;
    }
    // Comes before the posting outcome is considered: bad arguments must give this error even when
    // `posts_fail` is set. Only the message's start is compared.
    if (const char* key = first_invalid(name, args)) {
        const std::string invalid = "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: ";
        return require(failed_as(result, CommandError::Kind::Rejected) && result.error().message.starts_with(invalid) &&
                       log.posted.empty() && report.reports.empty()), 0;
    }
    // Returns before the `posts_fail` check, since a command that posts nothing must succeed
    // either way.
    if (name == "player_state") {
        return require(result.has_value() && result.value().is_null() && log.posted.empty() &&
                       report.reports.size() == 1 &&
                       report.reports.front().playing == args.at("playing").get<bool>()), 0;
    }
    // Runs for failing posts too: the log must hold the one attempted message even when the
    // command is then rejected.
    check_posted(name, args, log);
    if (posts_fail) {
        return require(failed_as(result, CommandError::Kind::Rejected) && result.error().message == kClosed), 0;
    }
    require(result.has_value() && result.value().is_null());
    return 0;
}
