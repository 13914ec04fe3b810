// frame_buffers_glibc.cpp: prepare_process() on Linux: the frame buffer
// limits, with glibc's mallopt for this process and GLIBC_TUNABLES for the
// processes WebKit starts, which inherit the environment. Main thread, before
// any other thread exists.
#include <malloc.h>

#include <cstdlib>

#include "host/frame_buffers.h"
#include "host/host.h"

namespace kmr::host {

void prepare_process() {
    const char* existing = std::getenv("GLIBC_TUNABLES");
    auto tunables = tunables_for_frame_buffers(existing ? std::optional<std::string_view>(existing) : std::nullopt);
    if (!tunables) return;
    setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBufferLimit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree));
}

}  // namespace kmr::host
