// process_exit.cpp: process ends and the start line. The program has no
// console: writes to a standard stream that leads nowhere are dropped.
#include "process_exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "product.h"

namespace kmr::shell {

void guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open() takes the lowest free number, which is `fd` itself.
        if (fcntl(fd, F_GETFD) == -1) (void)open("/dev/null", O_RDWR);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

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
    std::fprintf(stdout, "[KMR] %s started\n", product_name);
    std::fflush(stdout);
}

void write_note(std::string_view message) {
    std::fprintf(stdout, "[KMR] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
}

void write_warning(std::string_view message) {
    std::fprintf(stderr, "[KMR] Warning: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

}  // namespace kmr::shell
