// frame_buffers.h: how the C allocator is tuned for the buffers the web view
// makes and frees for every animation frame, in this process and in the
// helper processes WebKit starts. Plain values and a pure function, usable on
// any thread and in tests; the host applies them in prepare_process().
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
// the existing tunables with the two limits appended.
std::optional<std::string> tunables_for_frame_buffers(std::optional<std::string_view> existing);

}  // namespace kmr::host
