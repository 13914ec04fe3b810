// commands_test.cpp: the page commands' answers, rejections and the messages
// they post, against a recording controller and against the real engine
// whose audio thread has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commands.h"
#include "product.h"
#include "recording_audio.h"

namespace kmr::shell {
namespace {

using nlohmann::json;
using test::no_report;
using test::RecordingAudio;
using test::RecordingReport;

// Feeds page commands to `handle_command` over a recording controller, then checks the returned
// result and what the controller or the report callback received. Two parameterised tables cover
// single calls, one row per input: one for the audio, version and unknown names, one for
// `player_state`. The tests after them make several calls on one `SharedAudio` or make the
// controller fail, because message order and a poisoned lock only show across calls. Posted
// messages are turned into text first, so that a row can list what it expects as plain strings.
std::string describe(const audio::AudioCommand& command) {
    return std::visit(
        [](const auto& message) -> std::string {
            using T = std::decay_t<decltype(message)>;
            // Each branch compiles only for its own type, so `url` is touched only for `Play`. The
            // last branch takes whatever is neither `Play` nor `Stop`: a further message type with
            // a `volume` would be printed as SetVolume too.
            if constexpr (std::is_same_v<T, audio::Play>)
                return "Play(" + message.url + ", " + std::to_string(message.volume) + ")";
            else if constexpr (std::is_same_v<T, audio::Stop>)
                return "Stop";
            else
                return "SetVolume(" + std::to_string(message.volume) + ")";
        },
        command);
}

// Keeps order and repeats, so one comparison checks which messages were posted, how often and in
// what sequence. An empty list stays empty, which is how a row states that nothing may be posted.
std::vector<std::string> describe(const std::vector<audio::AudioCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& command : commands) out.push_back(describe(command));
    return out;
}

struct Expected {
    // Decides which of the fields below the test reads: `answer` for Answered, `key` and `problem`
    // for Invalid, none for NoSuch.
    enum Kind { Answered, Invalid, NoSuch } kind;
    json answer = nullptr;   // for Answered
    std::string key = {};    // for Invalid: the argument named
    std::string problem = {};
};

struct Case {
    // Printed on failure and also turned into the test's name, so it must stay unique within the
    // table even after punctuation and spaces become underscores.
    const char* label;
    const char* name;
    json args;
    Expected expected;
    // Compared for rejected rows as well, where the empty list demands that a bad call posts
    // nothing.
    std::vector<std::string> posted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Case`. Without it a failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class CommandTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandTable, AnswersAndPostsAsListed) {
    const Case& c = GetParam();
    // Declared before `audio` because the recorder holds only a reference to it: locals are
    // destroyed in reverse order, so the log outlives the controller.
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));

    CommandResult result = handle_command(c.name, c.args, audio, no_report);

    switch (c.expected.kind) {
    case Expected::Answered:
        // ASSERT rather than EXPECT: the test must stop here, or the next line would read a value
        // from a failed result.
        ASSERT_TRUE(result.has_value()) << c.label;
        EXPECT_EQ(result.value(), c.expected.answer);
        break;
    case Expected::Invalid:
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().kind, CommandError::Kind::Rejected);
        // The whole text is compared. For key `url`, command `audio_play` and the problem
        // `missing`, it is "invalid args `url` for command `audio_play`: missing required key".
        EXPECT_EQ(result.error().message, "invalid args `" + c.expected.key + "` for command `" +
                                              c.name + "`: " + c.expected.problem);
        break;
    case Expected::NoSuch:
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().kind, CommandError::Kind::NoSuchCommand);
        break;
    }
    EXPECT_EQ(describe(log.posted), c.posted);
}

const Expected null_answer{Expected::Answered, nullptr};
// Takes only the argument's name and the text after the colon; the test adds the rest of the
// message from the row's command name.
Expected invalid(std::string key, std::string problem) {
    return {Expected::Invalid, nullptr, std::move(key), std::move(problem)};
}
const char* const missing = "missing required key";
const Expected no_such{Expected::NoSuch};

// Volumes are compared through std::to_string of the posted float.
INSTANTIATE_TEST_SUITE_P(
    PageCommands, CommandTable,
    ::testing::Values(
        Case{"play posts url and volume", "audio_play",
             {{"url", "http://127.0.0.1:8020/stream"}, {"volume", 0.3}}, null_answer,
             {"Play(http://127.0.0.1:8020/stream, 0.300000)"}},
        Case{"play takes an integer volume as its float", "audio_play", {{"url", "u"}, {"volume", 1}},
             null_answer, {"Play(u, 1.000000)"}},
        Case{"play passes a volume above 1 unchanged", "audio_play", {{"url", "u"}, {"volume", 1.5}},
             null_answer, {"Play(u, 1.500000)"}},
        Case{"play passes an empty url unchanged", "audio_play", {{"url", ""}, {"volume", 0}},
             null_answer, {"Play(, 0.000000)"}},
        Case{"play ignores other keys", "audio_play",
             {{"volume", 0.5}, {"url", "not a url"}, {"extra", true}}, null_answer,
             {"Play(not a url, 0.500000)"}},
        Case{"play rejects a string volume", "audio_play", {{"url", "u"}, {"volume", "0.5"}},
             invalid("volume", "expected a number, found string"), {}},
        Case{"play rejects a boolean volume", "audio_play", {{"url", "u"}, {"volume", true}},
             invalid("volume", "expected a number, found boolean"), {}},
        Case{"play rejects a missing url", "audio_play", {{"volume", 0.5}},
             invalid("url", missing), {}},
        Case{"play reads url before volume", "audio_play", {{"volume", "loud"}},
             invalid("url", missing), {}},
        Case{"play rejects a null url", "audio_play", {{"url", nullptr}, {"volume", 0.5}},
             invalid("url", "expected a string, found null"), {}},
        Case{"play rejects arguments that are no object", "audio_play", json::array({"u", 0.5}),
             invalid("url", missing), {}},
        Case{"stop posts stop", "audio_stop", json::object(), null_answer, {"Stop"}},
        Case{"stop ignores arguments", "audio_stop", {{"volume", "x"}}, null_answer, {"Stop"}},
        Case{"volume posts 1.5 unchanged", "audio_set_volume", {{"volume", 1.5}}, null_answer,
             {"SetVolume(1.500000)"}},
        Case{"volume posts a negative value unchanged", "audio_set_volume", {{"volume", -2}},
             null_answer, {"SetVolume(-2.000000)"}},
        Case{"volume rejects a missing volume", "audio_set_volume", json::object(),
             invalid("volume", missing), {}},
        Case{"volume rejects a string volume", "audio_set_volume", {{"volume", "1"}},
             invalid("volume", "expected a number, found string"), {}},
        Case{"version answers the version", "get_version", json::object(), {Expected::Answered, product_version},
             {}},
        Case{"version ignores extra arguments", "get_version", {{"url", 5}, {"volume", "x"}},
             {Expected::Answered, product_version}, {}},
        Case{"version without arguments", "get_version", nullptr, {Expected::Answered, product_version}, {}},
        Case{"a name in other case is no command", "Audio_Play", {{"url", "u"}, {"volume", 0.5}},
             no_such, {}},
        Case{"an upper-case name is no command", "GET_VERSION", json::object(), no_such, {}},
        Case{"a name with a trailing space is no command", "audio_stop ", json::object(), no_such,
             {}},
        Case{"an empty name is no command", "", json::object(), no_such, {}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here: "an upper-case name is no
        // command" becomes "an_upper_case_name_is_no_command".
        std::string name = info.param.label;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// `player_state`: the page's report for the desktop's media controls. It
// posts nothing to the audio controller and reports exactly what it read.
struct StateCase {
    const char* label;
    json args;
    std::optional<host::MediaStatus> reported;  // nullopt: rejected, naming `key`
    // Read only when `reported` is empty; rows with a report leave it out.
    std::string key = {};
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.label; }

class PlayerStateTable : public ::testing::TestWithParam<StateCase> {};

TEST_P(PlayerStateTable, ReportsWhatItReadsAndPostsNothing) {
    const StateCase& c = GetParam();
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    // The callback from `report()` captures this object's address, so the object must stay in
    // place and alive during the call.
    RecordingReport report;

    CommandResult result = handle_command("player_state", c.args, audio, report.report());

    if (c.reported) {
        ASSERT_TRUE(result.has_value()) << c.label;
        EXPECT_EQ(result.value(), nullptr);
        // Exactly one report per call; stopping here also keeps `front()` from being used on an
        // empty vector.
        ASSERT_EQ(report.reports.size(), 1u);
        const host::MediaStatus& got = report.reports.front();
        EXPECT_EQ(got.playing, c.reported->playing);
        // An exact comparison of doubles. A volume of 0.3 that had passed through a float would
        // come back as about 0.300000012 and fail.
        EXPECT_EQ(got.volume, c.reported->volume);
        EXPECT_EQ(got.title, c.reported->title);
        EXPECT_EQ(got.artists, c.reported->artists);
        EXPECT_EQ(got.album, c.reported->album);
    } else {
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().kind, CommandError::Kind::Rejected);
        // Only the start of the message is fixed, up to the argument's name; the reason after the
        // colon is free to change. The text is streamed because EXPECT_TRUE alone would not show
        // it.
        EXPECT_TRUE(result.error().message.starts_with("invalid args `" + c.key + "` for command `player_state`: "))
            << result.error().message;
        // A call that fails on a late argument such as `segment` must not have reported the
        // earlier ones.
        EXPECT_TRUE(report.reports.empty());
    }
    EXPECT_TRUE(log.posted.empty());
}

// A complete, valid set of arguments with `changes` laid over it. `update` replaces or adds keys
// but removes none, and a null is stored as a null: `{"title", nullptr}` tests a title of the
// wrong type, not a missing one.
json state_args(json changes) {
    json args = {{"playing", true}, {"volume", 0.5}, {"artist", "A & B"}, {"title", "T"},
                 {"segment", "Night"}};
    args.update(changes);
    return args;
}

// The rows also fix the mapping: `segment` arrives as the album, "A & B" stays a single artist,
// and an empty artist gives an empty list, not a list with one empty string.
INSTANTIATE_TEST_SUITE_P(
    PageCommands, PlayerStateTable,
    ::testing::Values(
        StateCase{"a full report", state_args(json::object()),
                  host::MediaStatus{true, 0.5, "T", {"A & B"}, "Night"}},
        StateCase{"stopped, silent, nothing known yet",
                  state_args({{"playing", false}, {"volume", 0}, {"artist", ""}, {"title", ""},
                              {"segment", ""}}),
                  host::MediaStatus{false, 0.0, "", {}, ""}},
        StateCase{"the volume keeps its double precision", state_args({{"volume", 0.3}}),
                  host::MediaStatus{true, 0.3, "T", {"A & B"}, "Night"}},
        StateCase{"playing must be a boolean", state_args({{"playing", 1}}), std::nullopt, "playing"},
        StateCase{"volume must be a number", state_args({{"volume", "50"}}), std::nullopt, "volume"},
        StateCase{"the artist is read before the title", json{{"playing", true}, {"volume", 1}},
                  std::nullopt, "artist"},
        StateCase{"title must be a string", state_args({{"title", nullptr}}), std::nullopt, "title"},
        StateCase{"segment is required", [] {
                      // Erased by hand, since `state_args` cannot take a key away.
                      json args = state_args(json::object());
                      args.erase("segment");
                      return args;
                  }(), std::nullopt, "segment"}),
    [](const auto& info) {
        std::string name = info.param.label;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The second stop is posted like the first; a repeat is neither dropped nor turned into an error.
TEST(Commands, StopTwiceAnswersNullBothTimes) {
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    for (int i = 0; i < 2; ++i) {
        auto result = handle_command("audio_stop", json::object(), audio, no_report);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result.value().is_null());
    }
    EXPECT_EQ(describe(log.posted), (std::vector<std::string>{"Stop", "Stop"}));
}

TEST(Commands, MessagesArePostedInTheOrderTheCommandsRan) {
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    EXPECT_TRUE(handle_command("audio_set_volume", {{"volume", 0.2}}, audio, no_report).has_value());
    EXPECT_TRUE(handle_command("audio_play", {{"url", "a"}, {"volume", 0.4}}, audio, no_report).has_value());
    EXPECT_TRUE(handle_command("audio_stop", json::object(), audio, no_report).has_value());
    EXPECT_EQ(describe(log.posted),
              (std::vector<std::string>{"SetVolume(0.200000)", "Play(a, 0.400000)", "Stop"}));
}

TEST(Commands, ControllerErrorTextsReachThePageUnchanged) {
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    // Takes effect although the controller already exists, because it reads the log through its
    // reference on every post.
    log.fail_with = "Failed to send volume command: sending on a closed channel";
    auto result = handle_command("audio_set_volume", {{"volume", 0.5}}, audio, no_report);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CommandError::Kind::Rejected);
    EXPECT_EQ(result.error().message, *log.fail_with);
}

TEST(Commands, AFailureInsideTheLockPoisonsItForEveryLaterAudioCommand) {
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    // The recorder throws before it stores the message, so the failed play leaves no trace in
    // `posted`.
    log.throw_on_post = true;
    auto first = handle_command("audio_play", {{"url", "u"}, {"volume", 0.5}}, audio, no_report);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, CommandError::Kind::Rejected);
    EXPECT_EQ(first.error().message, "command `audio_play` failed: engine fault");

    // From here the recorder would accept posts again, so the rejections below can come only from
    // the poisoned lock. The arguments are valid for the same reason.
    log.throw_on_post = false;
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"audio_play", {{"url", "u"}, {"volume", 0.5}}},
             {"audio_stop", json::object()},
             {"audio_set_volume", {{"volume", 0.5}}}}) {
        auto result = handle_command(name, args, audio, no_report);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().kind, CommandError::Kind::Rejected) << name;
        EXPECT_EQ(result.error().message, "poisoned lock: another task failed inside") << name;
    }
    EXPECT_TRUE(log.posted.empty());
    // The version is still answered after the failure, so a poisoned lock must not block this
    // command.
    auto version = handle_command("get_version", json::object(), audio, no_report);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version.value(), product_version);
}

// The counterpart to the poisoning test: a rejected argument is an ordinary answer, and the stop
// after it must still be posted.
TEST(Commands, ArgumentRejectionsLeaveTheLockUsable) {
    RecordingAudio::Log log;
    SharedAudio audio(std::make_unique<RecordingAudio>(log));
    EXPECT_FALSE(handle_command("audio_play", {{"url", 1}}, audio, no_report).has_value());
    auto result = handle_command("audio_stop", json::object(), audio, no_report);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(describe(log.posted), (std::vector<std::string>{"Stop"}));
}

}  // namespace
}  // namespace kmr::shell
