// frame_buffers.cpp: the GLIBC_TUNABLES value for the web view's processes.
#include "host/frame_buffers.h"

namespace kmr::host {

std::optional<std::string> tunables_for_frame_buffers(std::optional<std::string_view> existing) {
    // A substring test: one malloc tunable of any kind, even unrelated to these two limits, leaves
    // the whole value alone.
    if (existing && existing->find("glibc.malloc.") != std::string_view::npos) return std::nullopt;
    std::string limits = "glibc.malloc.mmap_threshold=" + std::to_string(kHeapBufferLimit) +
                         ":glibc.malloc.trim_threshold=" + std::to_string(kHeapKeptFree);
    // An empty value counts as unset, which avoids a leading ":".
    if (!existing || existing->empty()) return limits;
    return std::string(*existing) + ":" + limits;
}

}  // namespace kmr::host
