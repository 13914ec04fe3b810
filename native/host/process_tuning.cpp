// process_tuning.cpp: the allocator's limits for this process and the web
// view's, and the hand-back of start-up memory (glibc).
#include "host/process_tuning.h"

#include <malloc.h>

#include <cstdlib>

namespace kmr::host {
namespace {

// Written once by prepare_process() before any thread exists, only read
// afterwards.
std::optional<std::string> started;

}  // namespace

std::optional<std::string> tunables_for_web_processes(std::optional<std::string_view> existing) {
    if (existing && existing->find("glibc.malloc.") != std::string_view::npos) return std::nullopt;
    std::string limits = "glibc.malloc.mmap_threshold=" + std::to_string(kHeapBufferLimit) +
                         ":glibc.malloc.trim_threshold=" + std::to_string(kHeapKeptFree);
    if (!existing || existing->empty()) return limits;
    return std::string(*existing) + ":" + limits;
}

void prepare_process() {
    if (const char* existing = std::getenv("GLIBC_TUNABLES")) started = existing;
    auto tunables = tunables_for_web_processes(started);
    if (!tunables) return;
    setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree));
}

const std::optional<std::string>& started_tunables() { return started; }

void return_start_up_memory() { malloc_trim(0); }

}  // namespace kmr::host
