// frame_buffers_glibc.cpp: prepare_process() on Linux: the frame buffer
// limits, with glibc's mallopt for this process and GLIBC_TUNABLES for the
// processes WebKit starts, which inherit the environment; the programs the
// desktop opens for the player get the value the player started with; and
// what start-up freed is handed back once, on the main thread.
#include <malloc.h>

#include <cstdlib>

#include "host/frame_buffers.h"
#include "host/host_gtk.h"

namespace kmr::host {
namespace {

// GLIBC_TUNABLES as the program was started; written once by
// prepare_process() before any thread exists, only read afterwards.
std::optional<std::string> started_tunables;

}  // namespace

void prepare_process() {
    if (const char* existing = std::getenv("GLIBC_TUNABLES")) started_tunables = existing;
    auto tunables = tunables_for_frame_buffers(started_tunables);
    if (!tunables) return;
    setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree));
}

void return_start_up_memory() { malloc_trim(0); }

void give_started_tunables(GAppLaunchContext* launch) {
    if (started_tunables)
        g_app_launch_context_setenv(launch, "GLIBC_TUNABLES", started_tunables->c_str());
    else
        g_app_launch_context_unsetenv(launch, "GLIBC_TUNABLES");
}

}  // namespace kmr::host
