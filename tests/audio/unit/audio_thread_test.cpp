// audio_thread_test.cpp: the audio thread behind a real AudioHandle, with a
// loopback HTTP server and an output whose render thread is the test's
// fake: the lines of a Play, outcome events, the clamp, the sink error and
// the per-message failure guard.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>

#include "audio_handle.h"
#include "test_support.h"

namespace kmr::audio {
namespace {

using namespace std::chrono_literals;
using OpenResult = Expected<std::unique_ptr<AudioOutput>>;

// Standard output of a Play of `url` that connects, decodes and plays at
// `percent`, then a Stop, then the channel closing.
std::string played_then_stopped_lines(const std::string& url, int percent) {
    // The percentage is printed as passed in: a Play at 0.3 is expected as "volume 30%". The last
    // line appears only after the handle is destroyed, so compare against this text with what
    // finish() returns.
    return "[KMR] Connecting to stream: " + url + "\n"
           "[KMR] Connected! Status: 200\n"
           "[KMR] Stream content-type: audio/mpeg\n"
           "[KMR] Creating MP3 decoder...\n"
           "[KMR] MP3 decoder created successfully\n"
           "[KMR] Audio playing at volume " + std::to_string(percent) + "%\n"
           "[KMR] Audio stopped\n"
           "[KMR] Audio channel closed, shutting down audio thread\n";
}

// Standard error without the lines of resumes given up, and how many there
// were: a fixture's response ends, which the engine takes for a break of a
// live stream, and requesting the fixture again finds nothing to go on with.
std::pair<std::string, int> apart_from_resumes(const std::string& err) {
    std::string rest;
    int resumes = 0;
    for (std::size_t at = 0; at < err.size();) {
        // An unfinished last line is kept too. For "ab\ncd" the first pass ends at 3; the second
        // finds no newline, so the minimum falls back to index 4 and the end is 5. The loop
        // condition keeps empty text out, which matters because size() - 1 would wrap around.
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string line = err.substr(at, end - at);
        if (line.starts_with("[KMR] Stream resume given up: ")) {
            ++resumes;
        } else {
            rest += line;
        }
        at = end;
    }
    return {rest, resumes};
}

// Runs one real AudioHandle per test. The engine's callbacks fill outcomes, opens and thread_ended
// from outside the test's thread; tests send commands, wait through wait_outcomes(), and call
// finish() to end the engine before they judge its text.
class AudioThreadTest : public testing::Test {
protected:
    void SetUp() override {
        // Capturing starts before the engine exists, so lines written by the opening at start are
        // caught as well. GoogleTest allows one capture per stream at a time, so finish() must
        // collect both before the next test's SetUp.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        audio = std::make_unique<AudioHandle>(AudioEngineOptions{
            [this](const PlayOutcome& outcome) {
                std::lock_guard lock(mutex);
                // State and reason are flattened into one string, such as "playing" or "failed: no
                // device to open", so that tests can compare whole lists.
                outcomes.push_back(std::string(to_string(outcome.state)) +
                                   (outcome.reason.empty() ? "" : ": " + outcome.reason));
                arrived.notify_all();
            },
            [this] {
                // Counted before the unplug check, so a refused opening counts like a successful
                // one.
                ++opens;
                if (probe->unplug) return OpenResult(Error{"no device to open"});
                // Outputs opened one after another share the same probe, so switches set by the
                // test and counts such as sleeps carry over a reopening.
                return OpenResult(std::make_unique<test::FakeOutput>(probe));
            },
            [this] { thread_ended.set_value(); }});
    }

    void TearDown() override {
        // A test that called finish() itself has left audio null. A second call would fail,
        // because the promise gives out its future only once and the captures are already
        // collected.
        if (audio) finish();
    }

    // Ends the engine and returns what it wrote on stdout and stderr. The
    // captured text is reported with any failure of the test.
    std::pair<std::string, std::string> finish() {
        // Destroying the handle closes the command channel, which makes the audio thread write its
        // closing line and end. The captured text is taken after that end is signalled; taken
        // earlier, it could lack the last lines.
        audio.reset();
        const bool ended = thread_ended.get_future().wait_for(10s) == std::future_status::ready;
        std::pair<std::string, std::string> written{testing::internal::GetCapturedStdout(),
                                                    testing::internal::GetCapturedStderr()};
        EXPECT_TRUE(ended) << "the audio thread did not end";
        RecordProperty("engine_stdout", written.first);
        RecordProperty("engine_stderr", written.second);
        // Standard error is back to normal here, since its capture was collected above, so this
        // text reaches the real stream.
        if (HasFailure()) std::cerr << "engine stdout:\n" << written.first << "engine stderr:\n" << written.second;
        return written;
    }

    // Waits until `count` outcomes have arrived; returns all so far.
    std::vector<std::string> wait_outcomes(std::size_t count) {
        std::unique_lock lock(mutex);
        // On a timeout this does not fail by itself: the list returned is then shorter than asked
        // for, and the caller's own check reports it. The result is a copy made under the lock.
        arrived.wait_for(lock, 10s, [&] { return outcomes.size() >= count; });
        return outcomes;
    }

    // Whether a render of the fake device carries sound within `limit`.
    bool sounds_within(std::chrono::milliseconds limit) {
        // A render that yields no value counts as silence, and polling goes on until one peak
        // exceeds 0.1 or the limit passes.
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;)
            if (probe->peak_of_next_render().value_or(0.0f) > 0.1f) return true;
        return false;
    }

    // Half a second of tone, or `repeats` times that.
    std::string tone_response(int repeats = 1) {
        const std::vector<std::byte> tone = test::read_fixture("tone-440hz-44100-mono.mp3");
        std::vector<std::byte> body;
        // Twenty repeats make about ten seconds of sound, so a test can send its next command
        // while the stream is still playing.
        for (int i = 0; i < repeats; ++i) body.insert(body.end(), tone.begin(), tone.end());
        return test::http_response("HTTP/1.0 200 OK", "audio/mpeg", body);
    }

    // Created with the fixture object, before SetUp runs, so a derived fixture can set its
    // switches before the engine first opens the output.
    std::shared_ptr<test::OutputProbe> probe = std::make_shared<test::OutputProbe>();
    std::atomic<int> opens{0};
    std::promise<void> thread_ended;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> outcomes;  // guarded by `mutex`
    // Declared last and therefore destroyed first: the callbacks refer to the members above, which
    // must outlive the engine.
    std::unique_ptr<AudioHandle> audio;
};

// The volume of 0.9 sent beforehand must leave no trace: the line says 30%, from the Play's own
// 0.3. Waiting for "ended" before the Stop lets the stream run out, which accounts for the one
// resume given up.
TEST_F(AudioThreadTest, APlayWritesItsLinesInOrderAndReportsPlayingThenEnded) {
    test::LoopbackServer server(tone_response());
    EXPECT_TRUE(audio->set_volume(0.9f).has_value()) << "nothing plays: no line, nothing remembered";
    EXPECT_TRUE(audio->play(server.url(), 0.3f).has_value());
    EXPECT_EQ(wait_outcomes(2), (std::vector<std::string>{"playing", "ended"}));
    EXPECT_TRUE(audio->stop().has_value());
    auto [out, err] = finish();
    EXPECT_EQ(out, played_then_stopped_lines(server.url(), 30));
    EXPECT_EQ(apart_from_resumes(err), std::make_pair(std::string(), 1));
}

// Nothing is awaited between the two commands, so the Stop can be queued while the Play is still
// connecting. The full set of Play lines must still come before "Audio stopped".
TEST_F(AudioThreadTest, AStopRightAfterAPlayTakesEffectOnceThePlayHasFinished) {
    test::LoopbackServer server(tone_response());
    EXPECT_TRUE(audio->play(server.url(), 0.5f).has_value());
    EXPECT_TRUE(audio->stop().has_value());
    auto [out, err] = finish();
    EXPECT_EQ(out, played_then_stopped_lines(server.url(), 50));
}

TEST_F(AudioThreadTest, APlaySilencesTheOldStreamEvenWhenItsOwnConnectionFails) {
    test::LoopbackServer server(tone_response(20));
    test::LoopbackServer missing(test::http_response("HTTP/1.0 404 Not Found", "text/html", {}));
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(1).front(), "playing");
    EXPECT_TRUE(sounds_within(5s)) << "the first stream is heard";
    EXPECT_TRUE(audio->play(missing.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(2).size(), 2u);
    // A missing render would not compare equal to 0.0, so this requires a render that took place
    // and was silent.
    EXPECT_EQ(probe->peak_of_next_render(), 0.0f) << "nothing plays after the failed Play";
}

TEST_F(AudioThreadTest, SetVolumeClampsTheCurrentSink) {
    test::LoopbackServer server(tone_response());
    EXPECT_TRUE(audio->play(server.url(), -0.2f).has_value());
    ASSERT_EQ(wait_outcomes(1).front(), "playing");
    // This raw pointer is usable while the sink stays current. The test sends no further Play or
    // Stop and does not touch it after finish().
    Sink* sink = probe->last_sink.load();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->volume(), 0.0f) << "the Play's volume is clamped for the sink";

    // The sink stays current after its stream ended, until the next Play or Stop.
    for (float sent : {1.7f, -0.5f, 0.42f}) {
        EXPECT_TRUE(audio->set_volume(sent).has_value());
        // 1.7 becomes 1, -0.5 becomes 0 and 0.42 stays. Each expected value differs from the one
        // before it, starting from 0, so a change that was not applied cannot pass unnoticed.
        const float expected = sent > 1 ? 1.0f : sent < 0 ? 0.0f : sent;
        // set_volume() returns once the command is sent, not once it is applied, so the sink is
        // polled until it shows the value or five seconds pass.
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             sink->volume() != expected && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(sink->volume(), expected) << "after set_volume(" << sent << ")";
    }
    auto [out, err] = finish();
    // The log line shows the volume as requested, -0.2 as -20%, although the sink received 0.
    EXPECT_NE(out.find("[KMR] Audio playing at volume -20%\n"), std::string::npos) << out;
}

// The output itself opens, but attaching a sink is refused. The Play must then report "failed" and
// write no "Audio playing" line.
TEST_F(AudioThreadTest, ASinkErrorIsWrittenAndReportedAsAFailure) {
    test::LoopbackServer server(tone_response());
    probe->refuse_sinks = true;
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    EXPECT_EQ(wait_outcomes(1), std::vector<std::string>{"failed: the output is gone"});
    auto [out, err] = finish();
    EXPECT_EQ(apart_from_resumes(err).first, "[KMR] Sink error: the output is gone\n");
    EXPECT_EQ(out.find("Audio playing"), std::string::npos) << out;
}

TEST_F(AudioThreadTest, AFailureWhileHandlingAMessageIsCaughtAndTheNextPlayWorks) {
    test::LoopbackServer server(tone_response());
    probe->throw_on_attach = true;
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    EXPECT_EQ(wait_outcomes(1), std::vector<std::string>{"failed: Audio thread caught panic: Any { .. }"});
    // Cleared only after the failure has been reported; any earlier, the first Play might attach
    // without throwing.
    probe->throw_on_attach = false;
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    EXPECT_EQ(wait_outcomes(2)[1], "playing");
    auto [out, err] = finish();
    // The text is fixed and does not carry the message of the exception. The second Play
    // succeeding shows that the thread survived the first.
    EXPECT_EQ(apart_from_resumes(err).first, "[KMR] Audio thread caught panic: Any { .. }\n");
    EXPECT_NE(out.find("[KMR] Audio playing at volume 100%\n"), std::string::npos) << out;
}

TEST_F(AudioThreadTest, ASilentServerGivesWayToTheNextPlay) {
    test::LoopbackServer silent("", true);  // accepts, then never answers
    test::LoopbackServer good(tone_response());
    EXPECT_TRUE(audio->play(silent.url(), 1.0f).has_value());
    EXPECT_TRUE(audio->set_volume(0.5f).has_value());
    EXPECT_TRUE(audio->play(good.url(), 1.0f).has_value());
    // A local copy that hides the fixture's member of the same name, so it can be read without the
    // lock. The volume change sent between the Plays adds no outcome of its own.
    const auto outcomes = wait_outcomes(2);
    ASSERT_GE(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "failed: abandoned for a newer command while the server was silent");
    EXPECT_EQ(outcomes[1], "playing");
    auto [out, err] = finish();
    EXPECT_EQ(apart_from_resumes(err).first, "[KMR] Stream connection error: abandoned for a newer command while the server was silent\n");
}

TEST_F(AudioThreadTest, ConnectionFailuresWriteTheClientsDescription) {
    test::LoopbackServer missing(test::http_response("HTTP/1.0 404 Not Found", "text/html", {}));
    EXPECT_TRUE(audio->play(missing.url(), 1.0f).has_value());
    EXPECT_TRUE(audio->play("file:///etc/passwd", 1.0f).has_value());
    const auto failures = wait_outcomes(2);
    auto [out, err] = finish();
    EXPECT_EQ(out,
              "[KMR] Connecting to stream: " + missing.url() + "\n"
              "[KMR] Connecting to stream: file:///etc/passwd\n"
              "[KMR] Audio channel closed, shutting down audio thread\n")
        << "no status line for a failed connection";
    ASSERT_EQ(failures.size(), 2u);
    // substr(8) drops the eight characters of "failed: ", leaving the description, which must
    // match the error line word for word.
    EXPECT_EQ(err, "[KMR] Stream connection error: " + failures[0].substr(8) + "\n" +
                       "[KMR] Stream connection error: " + failures[1].substr(8) + "\n");
    EXPECT_NE(failures[0].find("404"), std::string::npos);
    EXPECT_NE(failures[1].find("file"), std::string::npos) << "only http and https are fetched";
}

TEST_F(AudioThreadTest, ALostDeviceEndsThePlayWithItsDescriptionAndTheNextPlayOpensTheOutputAgain) {
    test::LoopbackServer server(tone_response(20));
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(1), std::vector<std::string>{"playing"});
    probe->unplug = true;
    // The long response matters here: a short one could run out first and report a plain "ended"
    // without the device's description.
    ASSERT_EQ(wait_outcomes(2).back(), std::string("ended: ") + test::FakeOutput::kUnplugged);
    probe->unplug = false;
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    EXPECT_EQ(wait_outcomes(3).back(), "playing");
    EXPECT_EQ(opens.load(), 2) << "opened at start and once more after the loss";
    auto [out, err] = finish();
    EXPECT_EQ(apart_from_resumes(err).first, "");
}

TEST_F(AudioThreadTest, AFailedReopeningFailsThatPlayOnlyAndTheNextPlayTriesAgain) {
    test::LoopbackServer server(tone_response(20));
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(1), std::vector<std::string>{"playing"});
    probe->unplug = true;
    ASSERT_EQ(wait_outcomes(2).size(), 2u);
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());  // while the device is still away
    ASSERT_EQ(wait_outcomes(3).back(), "failed: no device to open");
    probe->unplug = false;
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    EXPECT_EQ(wait_outcomes(4).back(), "playing");
    // One opening at start, one refused while the device was away, and one that succeeded.
    EXPECT_EQ(opens.load(), 3);
    auto [out, err] = finish();
    EXPECT_EQ(apart_from_resumes(err).first, "[KMR] Failed to open audio output: no device to open\n");
    std::size_t connections = 0;
    // Searching on from at + 1 steps past the match just counted. Three Plays were sent, but the
    // one whose reopening failed must not have reached the connection step, so two lines remain.
    for (auto at = out.find("[KMR] Connecting to stream: "); at != std::string::npos; at = out.find("[KMR] Connecting", at + 1)) {
        ++connections;
    }
    EXPECT_EQ(connections, 2u) << "the failed reopening costs the station no connection: " << out;
}

TEST_F(AudioThreadTest, TheOutputMaySleepOnceNothingIsAttachedAndOnlyThen) {
    test::LoopbackServer server(tone_response(20));
    test::LoopbackServer missing(test::http_response("HTTP/1.0 404 Not Found", "text/html", {}));
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(1), std::vector<std::string>{"playing"});
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());  // one stream replaces the other
    ASSERT_EQ(wait_outcomes(2).back(), "playing");
    // Replacing one stream with another must not let the device sleep in between.
    EXPECT_EQ(probe->sleeps.load(), 0);
    EXPECT_TRUE(audio->stop().has_value());
    EXPECT_TRUE(audio->play(missing.url(), 1.0f).has_value());
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the reason open.
    ASSERT_EQ(wait_outcomes(3).back().rfind("failed: ", 0), 0u);
    auto [out, err] = finish();  // the sleep follows the failure's report
    EXPECT_EQ(probe->sleeps.load(), 2) << "after the stop and after the failed play";
}

// Started before its output could be opened (the sound server not up yet):
// the thread goes on serving, and each Play tries the output again.
class AudioThreadWithoutDeviceAtStartTest : public AudioThreadTest {
protected:
    void SetUp() override {
        // Must come before the base SetUp, which creates the engine and with it the first attempt
        // to open the output.
        probe->unplug = true;
        AudioThreadTest::SetUp();
    }
};

TEST_F(AudioThreadWithoutDeviceAtStartTest, CommandsAreTakenAndEachPlayTriesTheOutputUntilItOpens) {
    test::LoopbackServer server(tone_response(20));
    // Stop and volume with no output are taken like any other.
    EXPECT_TRUE(audio->stop().has_value());
    EXPECT_TRUE(audio->set_volume(0.2f).has_value());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
        const auto so_far = wait_outcomes(attempt);
        ASSERT_EQ(so_far.size(), static_cast<std::size_t>(attempt));
        EXPECT_EQ(so_far.back(), "failed: no device to open") << "attempt " << attempt;
    }
    EXPECT_EQ(opens.load(), 3) << "at start, then once per Play";
    probe->unplug = false;  // the sound server is up
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(3).back(), "playing");
    EXPECT_TRUE(sounds_within(5s));
    Sink* sink = probe->last_sink.load();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->volume(), 1.0f) << "the Play's own volume, not the one sent before";
    EXPECT_EQ(opens.load(), 4);
    // Once open, the output is kept: a Stop lets it sleep, the next Play
    // plays on it without opening another.
    EXPECT_TRUE(audio->stop().has_value());
    EXPECT_TRUE(audio->play(server.url(), 1.0f).has_value());
    ASSERT_EQ(wait_outcomes(4).back(), "playing");
    EXPECT_EQ(opens.load(), 4);
    auto [out, err] = finish();
    // One line for the attempt at start and one for each of the two failed Plays.
    EXPECT_EQ(apart_from_resumes(err).first, "[KMR] Failed to open audio output: no device to open\n"
                                             "[KMR] Failed to open audio output: no device to open\n"
                                             "[KMR] Failed to open audio output: no device to open\n");
    EXPECT_EQ(probe->sleeps.load(), 1) << "only the Stop after a Play had a device to let sleep";
    // The first Stop writes its line even without an output, while the volume change and the two
    // failed Plays write nothing here, so the successful Play's connection comes directly after
    // it.
    EXPECT_TRUE(out.starts_with("[KMR] Audio stopped\n[KMR] Connecting to stream: " + server.url() + "\n"))
        << "the failed Plays cost the station no connection: " << out;
    EXPECT_TRUE(out.ends_with("[KMR] Audio channel closed, shutting down audio thread\n")) << out;
}

TEST(AudioOutputOpening, AnOpeningThatOverrunsItsBoundFailsAtTheBoundAndEachPlayIsBoundTheSame) {
    testing::internal::CaptureStderr();
    std::promise<void> release;  // lets the stuck openings finish once the test is over
    // The opening callback holds its own copy of this shared future, so an opening still stuck
    // after the handle is gone waits on valid state, and several can wait at once.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> thread_ended;
    // Taken once and kept, because the test waits on it twice: to see that the thread is still
    // running, then that it has ended.
    auto ended = thread_ended.get_future();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<PlayOutcome> outcomes;  // guarded by `mutex`
    {
        // The inner scope ends the handle while the openings are still stuck, so the thread must
        // be able to finish without them.
        AudioHandle audio(AudioEngineOptions{[&](const PlayOutcome& outcome) {
                                                 std::lock_guard lock(mutex);
                                                 outcomes.push_back(outcome);
                                                 arrived.notify_all();
                                             },
                                             [released] {
                                                 released.wait();
                                                 return OpenResult(Error{"opened too late"});
                                             },
                                             [&] { thread_ended.set_value(); },
                                             200ms});
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(audio.play("http://127.0.0.1:9/stream", 1.0f).has_value()) << "attempt " << attempt;
            // Held to the end of the pass, so the outcomes read below cannot change meanwhile. It
            // is released before the next Play is sent.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return outcomes.size() >= std::size_t(attempt); }))
                << "the audio thread waits on the opening";
            // The first Play waits out the opening at start too.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "attempt " << attempt;
            EXPECT_EQ(outcomes.back().state, PlayOutcome::State::Failed);
            EXPECT_EQ(outcomes.back().reason, "opening the output did not finish within 200 ms");
        }
        EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the thread serves on";
    }
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "the thread ends with the handle";
    // Released only after the thread's end was checked; doing it earlier would let a thread that
    // waits for its openings pass.
    release.set_value();
    const std::string line = "[KMR] Failed to open audio output: opening the output did not finish within 200 ms\n";
    // Three timeouts: the opening at start and one per Play. The late "opened too late" error must
    // not show up.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
}

}  // namespace
}  // namespace kmr::audio
