// stack_thread.h: runs one job on a thread of its own with a chosen stack
// size and waits for it (std::thread cannot set the stack size). Used on the
// main thread for the context assembly of the start-up.
#pragma once

#include <cstddef>
#include <functional>

namespace kmr::shell {

inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;  // 8,388,608 bytes

// Runs `job` on a new thread with `stack_size` bytes of stack and joins it.
// Returns false, without running `job`, when the thread cannot be created.
// An exception thrown by `job` is carried over and rethrown here.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& job);

}  // namespace kmr::shell
