// process_exit.h: the ways the process ends, and the diagnostics that go with
// them. Callable from the main thread at any point of the start-up or the
// event loop.
#pragma once

#include <string_view>

namespace kmr::shell {

inline constexpr int exit_ok = 0;
inline constexpr int exit_fatal = 101;

// Makes writes to standard streams that lead nowhere harmless: reopens a
// closed descriptor 0, 1 or 2 on /dev/null (so no later file or socket takes
// its number) and ignores SIGPIPE. Call first, before any thread starts.
void guard_standard_streams();

// Flushes the standard streams and ends the process with `status` at once.
// The detached audio thread is neither stopped nor waited for: the sound ends
// with the process.
[[noreturn]] void end_process(int status);

// Writes `message` and a line break to standard error and ends with 101.
[[noreturn]] void fatal(std::string_view message);

// Writes "[KMR] Kalimora Player started" and a line break to standard output,
// flushed. A missing or closed standard output drops the line silently.
void write_start_line();

// Writes "[KMR] ", `message` and a line break to standard output, flushed;
// dropped silently like the start line.
void write_note(std::string_view message);

// Writes "[KMR] Warning: " with `message` and a line break to standard error,
// flushed; dropped silently like the start line.
void write_warning(std::string_view message);

}  // namespace kmr::shell
