// run.cpp: the run sequence, the setup hook and the bridge from host command
// dispatch to the page command handler.
#include "run.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio_state.h"
#include "commands.h"
#include "common/diagnostics.h"
#include "config/config.h"
#include "host/app.h"
#include "host/process_tuning.h"
#include "media_controls.h"
#include "product.h"
#include "shared_audio.h"
#include "stack_thread.h"
#include "standard_streams.h"
#include "tray.h"

namespace kmr::shell {
namespace {

// What the page's commands act on; shared by the command handler's copies.
struct CommandTargets {
    std::shared_ptr<SharedAudio> audio;
    // Held by pointer so that copies of the handler share one `offered_` flag; separate objects
    // would each offer the player again.
    std::shared_ptr<MediaControls> media = std::make_shared<MediaControls>();
};

// Answers one page command through the host's responder.
void dispatch(const CommandTargets& targets, host::App& app, const std::string& name, const host::Json& args,
              host::Responder responder) {
    // The callback may capture `targets` and `app` by reference because `handle_command` calls it,
    // if at all, before returning.
    CommandResult result = handle_command(name, args, *targets.audio,
                                          [&](const host::MediaStatus& status) { targets.media->show(app, status); });
    // Each path below answers the responder once and returns: a value resolves, a rejection
    // carries its message, and an unknown name is passed on as such.
    if (result) return responder.resolve(std::move(result).value());
    const CommandError& error = result.error();
    switch (error.kind) {
        case CommandError::Kind::Rejected: return responder.reject(error.message);
        case CommandError::Kind::NoSuchCommand: return responder.no_such_command();
    }
}

// The start line is written once the tray icon is in place.
Status setup(host::App& app) {
    auto tray = install_tray(app, [](host::App& app) {
        print_out(std::string("[KMR] ") + product_name + " started");
        print_out("[KMR] " + host::describe(app.rendering()));
    });
    if (!tray) return tray;
    if (!app.keeps_windows_above())
        print_err("[KMR] Warning: this Wayland session has no XWayland, so the compact strip cannot "
                  "be kept above other windows");
    return ok();
}

// Step 1: the audio thread starts here, before the host exists.
std::shared_ptr<SharedAudio> start_audio(const host::Emitter& events) {
    try {
        return std::make_shared<SharedAudio>(std::make_unique<EngineAudio>(forward_audio_state(events)));
    } catch (const std::exception& failure) {
        // `fatal` does not return, so the function needs no value after the catch. A failed start
        // of the audio ends the process with 101.
        fatal(failure.what());
    }
}

// Step 7: the context is assembled on a thread with an 8 MiB stack.
host::Context assemble_context() {
    // Empty until the job fills it from the other thread; the inner Expected then tells whether
    // the assembly itself succeeded.
    std::optional<Expected<host::Context>> context;
    if (!run_on_thread_with_stack(context_stack_size, [&] { context.emplace(config::make_context()); }))
        fatal("unable to create thread with 8MiB stack");
    // A true result means the thread was joined after the job had run to its end, so `context`
    // holds a value and may be dereferenced.
    if (!*context) fatal("failed to assemble the application context: " + context->error().message);
    return std::move(*context).value();
}

// Serves a failed build and a failed event loop alike, so both end with 101 and the same wording.
[[noreturn]] void fatal_while_running(const Error& error) {
    fatal(std::string("error while running ") + product_name + ": " + error.message);
}

}  // namespace

void run(RunOptions options) {
    host::prepare_process();
    // Must come before `start_audio`, which starts a thread: a closed descriptor has to be taken
    // by /dev/null before anything else can open a file or socket under its number.
    guard_standard_streams();
    // Created ahead of the host so that the audio callback has something to emit through;
    // `attach_emitter` ties it to the host further down.
    host::Emitter events;
    auto audio = start_audio(events);                       // 1
    host::Builder builder;                                  // 2
    builder.register_url_opener();                          // 3
    builder.on_command(                                     // 4, 5: the handler holds the audio controller
        [targets = CommandTargets{std::move(audio)}](host::App& app, const std::string& name,
                                                    const host::Json& args, host::Responder responder) {
            dispatch(targets, app, name, args, std::move(responder));
        });
    builder.setup(setup)                                    // 6
        .attach_emitter(events)
        .automation(options.automation);
    host::Context context = assemble_context();             // 7
    auto app = builder.build(std::move(context));           // 8
    if (!app) fatal_while_running(app.error());
    auto ran = app.value()->run();
    if (!ran) fatal_while_running(ran.error());
    // Ends with the status the event loop returned. `end_process` leaves through _exit, so the
    // locals of this function are not destroyed.
    end_process(ran.value());
}

}  // namespace kmr::shell
