// host_test_app: the real host with the program's configuration but a test
// page set, and test commands: echo, fail, drop (never answers), state (an
// object the command handler holds), emit (events from a worker thread). Started by
// host_browser_test.py through WebDriver with --automation.
#include <thread>

#include "common/diagnostics.h"
#include "config/config.h"
#include "host/app.h"

namespace kmr::host_test {
// Runs the host with the real configuration around a test page set, so that a browser test can
// call commands and watch their answers. main registers the command handler and the setup step,
// builds the app from a context and runs it; each call then reaches on_command by name. The
// handler shares one emitter and one counter across calls.
host::PageStore test_pages();
}

namespace {

using namespace kmr;

struct SharedCounter {
    int value = 41;
};

void on_command(host::Emitter events, SharedCounter& counter, const std::string& name,
                const host::Json& args, host::Responder responder) {
    if (name == "echo") return responder.resolve(args);
    if (name == "fail") return responder.reject("refused by the test");
    // The responder is destroyed unanswered on return; the host's unit tests expect that to reach
    // the caller as a rejection.
    if (name == "drop") return;
    // Incremented before it is sent, so the first call answers 42 and the second 43, which shows
    // that the state lasts between calls.
    if (name == "state") return responder.resolve(++counter.value);
    if (name == "emit") {
        auto count = args.value("count", 0);
        auto event = args.value("event", std::string("test-event"));
        // Joined before the answer is given, so every emit call has returned by the time the
        // command resolves. The text holds markup and quotes, which must reach the page intact.
        std::thread([events, count, event] {
            for (int i = 0; i < count; ++i) events.emit(event, {{"n", i}, {"text", "<b>\"x\"</b>"}});
        }).join();
        return responder.resolve(nullptr);
    }
    responder.no_such_command();
}

}  // namespace

int main(int argc, char** argv) {
    host::Emitter events;
    host::Builder builder;
    // The handler's copy of this shared pointer keeps the counter alive for as long as the handler
    // exists.
    auto counter = std::make_shared<SharedCounter>();
    builder.register_url_opener()
        .attach_emitter(events)
        .automation(host::automation_requested(argc, argv))
        .on_command([events, counter](host::App&, const std::string& name, const host::Json& args,
                                      host::Responder responder) {
            on_command(events, *counter, name, args, std::move(responder));
        })
        .setup([](host::App&) {
            print_out("host test app ready");
            return ok();
        });
    host::Context context{config::identity(),  {config::main_window()}, host_test::test_pages(),
                          config::policy(),    config::grants(),        config::opening_scope(),
                          config::default_icon(), config::icon_set()};
    auto app = builder.build(std::move(context));
    if (!app) fatal("host test app: " + app.error().message);
    auto ran = app.value()->run();
    if (!ran) fatal("host test app: " + ran.error().message);
    // The value from run() becomes the exit code of the process.
    return ran.value();
}
