// standard_streams.cpp: standard streams that lead nowhere made harmless.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace kmr::shell {

void guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open() takes the lowest free number, which is `fd` itself.
        if (fcntl(fd, F_GETFD) == -1) (void)open("/dev/null", O_RDWR);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kmr::shell
