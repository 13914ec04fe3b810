// config.h: the program's compiled-in configuration (identity, window `main`,
// page files, content security policy, grant, opening scope, default icon),
// assembled into a host context. CMake target kmr_config. Any thread.
#pragma once

#include "host/context.h"
#include "host/result.h"

namespace kmr::config {

// Builds the context from the compiled-in data; fails only when a page file
// that the window needs is missing from the store.
host::Expected<host::Context> make_context();

}  // namespace kmr::config
