// csp.h: the Content-Security-Policy header text of an HTML page file.
// Pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include "host/context.h"

namespace kmr::host {

// Directives in order, "; " between them, sources separated by one space, no
// trailing semicolon; `script_hashes` are appended to script-src, in order.
std::string csp_header(const ContentSecurityPolicy& policy,
                       const std::vector<std::string>& script_hashes);

}  // namespace kmr::host
