// engine_closed_test.cpp: the page commands over the real audio engine when
// no output device can be opened, so the audio thread ends and its channel
// closes. ctest runs this with no sound server reachable.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands.h"
#include "product.h"
#include "recording_audio.h"

namespace kmr::shell {
namespace {

using nlohmann::json;
using test::no_report;

TEST(CommandsOverTheEngine, ClosedChannelTextsOnceTheAudioThreadHasEnded) {
    SharedAudio audio(std::make_unique<EngineAudio>(audio::OutcomeCallback{}));

    // The thread ends on its own after failing to open the output device.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CommandResult stop = handle_command("audio_stop", json::object(), audio, no_report);
    while (stop.has_value() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = handle_command("audio_stop", json::object(), audio, no_report);
    }
    ASSERT_FALSE(stop.has_value()) << "audio thread still running";

    const struct {
        const char* name;
        json args;
        const char* text;
    } rows[] = {
        {"audio_play", {{"url", "http://127.0.0.1:9/stream"}, {"volume", 0.3}},
         "Failed to send play command: sending on a closed channel"},
        {"audio_stop", json::object(), "Failed to send stop command: sending on a closed channel"},
        {"audio_set_volume", {{"volume", 0.3}}, "Failed to send volume command: sending on a closed channel"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& row : rows) {
            CommandResult result = handle_command(row.name, row.args, audio, no_report);
            ASSERT_FALSE(result.has_value()) << row.name;
            EXPECT_EQ(result.error().kind, CommandError::Kind::Rejected) << row.name;
            EXPECT_EQ(result.error().message, row.text);
        }
    }
    CommandResult version = handle_command("get_version", json::object(), audio, no_report);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version.value(), product_version);
}

}  // namespace
}  // namespace kmr::shell
