// process_exit.cpp: process ends and the start line. Writes to a standard
// stream that leads nowhere are dropped: the program has no console and
// SIGPIPE is ignored for the whole process (see run.cpp).
#include "process_exit.h"

#include <unistd.h>

#include <cstdio>

namespace kmr::shell {

void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    end_process(exit_fatal);
}

void write_start_line() {
    std::fputs("[KMR] Kalimora Player started\n", stdout);
    std::fflush(stdout);
}

}  // namespace kmr::shell
