// run.h: the program's start-up sequence and its end. Called once, on the
// main thread, by the entry point.
#pragma once

namespace kmr::shell {

struct RunOptions {
    bool automation = false;  // let a WebDriver session drive the window
};

// Creates the audio controller, registers it, the page commands and the
// setup hook with the host, assembles the configuration on a context thread,
// builds the host and runs its event loop. Never returns: the process ends
// with 0 after "Quit" or the window's close, 101 after a start-up failure.
[[noreturn]] void run(RunOptions options);

}  // namespace kmr::shell
