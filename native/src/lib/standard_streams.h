// standard_streams.h: makes the standard streams safe to write to when they
// lead nowhere (the program has no console of its own).
#pragma once

namespace kmr::shell {

// Reopens a closed descriptor 0, 1 or 2 on /dev/null (so no later file or
// socket takes its number and receives diagnostic lines) and ignores SIGPIPE.
// Call first, before any thread starts.
void guard_standard_streams();

}  // namespace kmr::shell
