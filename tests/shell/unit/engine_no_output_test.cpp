// engine_no_output_test.cpp: the page commands over the real audio engine
// when no output device can be opened. ctest runs this with no sound server
// reachable and no ALSA device: the audio thread keeps serving, every
// command is taken, and each play fails through its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands.h"
#include "product.h"
#include "recording_audio.h"

namespace kmr::shell {
namespace {

using nlohmann::json;
using test::no_report;

TEST(CommandsOverTheEngine, WithNoOutputEveryCommandIsTakenAndEachPlayFailsWithTheOutputsReason) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<audio::PlayOutcome> outcomes;  // guarded by `mutex`
    SharedAudio audio(std::make_unique<EngineAudio>([&](const audio::PlayOutcome& outcome) {
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
        arrived.notify_all();
    }));

    const struct {
        const char* name;
        json args;
    } rows[] = {
        {"audio_stop", json::object()},
        {"audio_set_volume", {{"volume", 0.3}}},
        {"audio_play", {{"url", "http://127.0.0.1:9/stream"}, {"volume", 0.3}}},
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        for (const auto& row : rows) {
            CommandResult result = handle_command(row.name, row.args, audio, no_report);
            ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().message;
            EXPECT_EQ(result.value(), json()) << row.name;
        }
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes.size() >= round; }))
            << "no outcome for play " << round;
        ASSERT_EQ(outcomes.size(), round) << "one outcome per play";
        EXPECT_EQ(outcomes.back().state, audio::PlayOutcome::State::Failed);
        EXPECT_NE(outcomes.back().reason.find("no sound server"), std::string::npos) << outcomes.back().reason;
        EXPECT_NE(outcomes.back().reason.find("ALSA"), std::string::npos) << outcomes.back().reason;
    }
    CommandResult version = handle_command("get_version", json::object(), audio, no_report);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version.value(), product_version);
}

}  // namespace
}  // namespace kmr::shell
