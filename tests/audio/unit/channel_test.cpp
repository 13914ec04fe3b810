// channel_test.cpp: the command channel's order and closing, and the send
// errors of AudioHandle once its audio thread has ended.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "audio_channel.h"
#include "audio_handle.h"
#include "output/audio_output.h"

namespace kmr::audio {
namespace {

// The text of a failed operation; empty for one that succeeded.
std::string failure_of(const Status& status) { return status ? "" : status.error().message; }

// Once the sender has been reset, the last receive has nothing to wait for, so it must come back
// empty at once. If the close went unreported, the test would hang there, not fail.
TEST(CommandChannel, DeliversMessagesInTheOrderSentThenReportsTheClose) {
    auto [sender, receiver] = make_command_channel();
    EXPECT_TRUE(sender->send(SetVolume{0.5f}).has_value());
    EXPECT_TRUE(sender->send(Play{"http://127.0.0.1:8020/stream", 1.5f}).has_value());
    EXPECT_TRUE(sender->send(Stop{}).has_value());
    sender.reset();  // queued messages still arrive after the sender is gone

    auto first = receiver.receive();
    ASSERT_TRUE(first && std::holds_alternative<SetVolume>(*first));
    EXPECT_EQ(std::get<SetVolume>(*first).volume, 0.5f);
    auto second = receiver.receive();
    ASSERT_TRUE(second && std::holds_alternative<Play>(*second));
    EXPECT_EQ(std::get<Play>(*second).url, "http://127.0.0.1:8020/stream");
    EXPECT_EQ(std::get<Play>(*second).volume, 1.5f) << "the volume is passed on unchanged";
    auto third = receiver.receive();
    ASSERT_TRUE(third && std::holds_alternative<Stop>(*third));
    EXPECT_FALSE(receiver.receive()) << "closed once the sender is gone and the queue is empty";
}

// The sleep makes it likely that the receiver is already waiting when the message is sent. The
// result is the same if it isn't, so a slow machine cannot fail the test.
TEST(CommandChannel, ReceiveWaitsForAMessageFromAnotherThread) {
    auto [sender, receiver] = make_command_channel();
    std::thread late([&sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(sender->send(Stop{}).has_value());
    });
    auto message = receiver.receive();
    // The join comes before the assertion because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    late.join();
    ASSERT_TRUE(message && std::holds_alternative<Stop>(*message));
}

TEST(CommandChannel, ASendToAGoneReceiverHandsTheMessageBack) {
    auto [sender, receiver] = make_command_channel();
    { CommandReceiver gone = std::move(receiver); }
    // The receiver was moved into a block that has closed, so its end of the channel is destroyed
    // even though the moved-from variable is still in scope.
    auto failed = sender->send(Play{"http://example.invalid/", 0.3f});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(std::get<Play>(failed.error().message).url, "http://example.invalid/");
}

TEST(AudioHandle, EveryOperationFailsWithItsTextOnceTheAudioThreadHasEnded) {
    // A failure outside the per-message guard (here, while opening the
    // output at start) ends the audio thread, and with it the channel.
    std::promise<void> ended;
    testing::internal::CaptureStderr();
    AudioHandle audio(AudioEngineOptions{
        {},
        []() -> Expected<std::unique_ptr<AudioOutput>> { throw std::runtime_error("the opening broke"); },
        [&ended] { ended.set_value(); }});
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(failure_of(audio.play("http://127.0.0.1:1/", 0.3f)),
              "Failed to send play command: sending on a closed channel");
    EXPECT_EQ(failure_of(audio.stop()), "Failed to send stop command: sending on a closed channel");
    EXPECT_EQ(failure_of(audio.set_volume(0.5f)), "Failed to send volume command: sending on a closed channel");
}

TEST(PlayOutcome, StatesHaveTheirEventNames) {
    EXPECT_STREQ(to_string(PlayOutcome::State::Playing), "playing");
    EXPECT_STREQ(to_string(PlayOutcome::State::Failed), "failed");
    EXPECT_STREQ(to_string(PlayOutcome::State::Ended), "ended");
}

}  // namespace
}  // namespace kmr::audio
