// diagnostics.h: the native side's one way to write a diagnostic line, and
// the one place that decides how the process ends, 101 after a fatal error.
// Lines begin "[KMR] " unless their text is fixed otherwise.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kmr {

inline constexpr int exit_ok = 0;
inline constexpr int exit_fatal = 101;

namespace detail {
// One stdio write per line, flushed: lines reach a pipe as they happen and
// lines from different threads never mix. A stream that leads nowhere drops
// the line; that is never a failure (the program has no console).
inline void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
}  // namespace detail

// Progress, to standard output. Any thread.
inline void print_out(std::string_view line) { detail::write_line(stdout, line); }
// Failures, to standard error. Any thread.
inline void print_err(std::string_view line) { detail::write_line(stderr, line); }

// Flushes the standard streams and ends the process with `status` at once.
// Nothing is stopped or waited for: the audio thread, and its sound, end
// with the process.
[[noreturn]] inline void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Writes `line` to standard error and ends the process with 101.
[[noreturn]] inline void fatal(std::string_view line) {
    print_err(line);
    end_process(exit_fatal);
}

}  // namespace kmr
