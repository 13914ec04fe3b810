// resource_bytes.h: the bytes of a file compiled into the program as a
// resource bundle (cmake/resources.cmake). Any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <span>
#include <string>

namespace kmr::host {

// The bytes stored at `path` in `bundle`, or none when it has no such file.
// A bundle keeps its files as they are, in the program's static storage, so
// the span holds for as long as the program runs.
inline std::span<const std::uint8_t> resource_bytes(GResource* bundle, const std::string& path) {
    GBytes* bytes = g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    g_bytes_unref(bytes);
    return {static_cast<const std::uint8_t*>(data), size};
}

}  // namespace kmr::host
