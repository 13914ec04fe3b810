// process_tuning.h: how the process, and the helper processes WebKit starts,
// are tuned for a page that animates all day: the C allocator's limits, the
// environment that carries them, and the memory start-up hands back. The
// figures behind each choice: bench/app.sh, written up in docs/performance.md.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kmr::host {

// Each frame of the page's animations paints into buffers of a few hundred
// KiB that are freed at the end of the frame. With glibc's defaults each one
// is a fresh mapping, or heap growth trimmed away again at once, so every
// frame pays for page faults and zeroed pages (about half of the web
// process's time while the equaliser moves). Buffers up to this size come
// from the heap ...
inline constexpr std::size_t kHeapBufferLimit = 2 * 1024 * 1024;
// ... and the heap keeps up to this much free memory at its top, so the next
// frame reuses the last frame's pages.
inline constexpr std::size_t kHeapKeptFree = 4 * 1024 * 1024;

// The GLIBC_TUNABLES value that passes the two limits to the processes
// WebKit starts, given the value the program was started with: none to keep
// when the user already tunes malloc there (their choice wins), otherwise
// the existing tunables with the two limits appended. Pure; any thread.
std::optional<std::string> tunables_for_web_processes(std::optional<std::string_view> existing);

// Applies the two limits to this process (mallopt) and, through the
// environment they inherit, to the web view's processes. First in the
// program, before any thread starts: it changes the environment.
void prepare_process();

// GLIBC_TUNABLES as the program was started (nullopt: unset), for the
// programs the desktop opens for the player, which should not get the web
// view's limits. Any thread once prepare_process() has run.
const std::optional<std::string>& started_tunables();

// Hands back to the system the pages that start-up allocated and freed: the
// heap keeps free memory for the frame buffers, and the GL probe's thread
// leaves its own heap behind. Main thread, once the first page has loaded.
void return_start_up_memory();

}  // namespace kmr::host
