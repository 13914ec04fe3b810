// permissions.cpp: grant lookup and opening-scope matching.
#include "host/permissions.h"

#include <algorithm>

namespace kmr::host {

// Compiles the scope pattern once, turning a bad pattern into an Error, and then answers two
// separate questions: may a window run an operation, and may a URL be opened.
Expected<Permissions> Permissions::create(std::vector<GrantEntry> grants,
                                          const std::string& opening_scope) {
    try {
        return Permissions(std::move(grants), std::regex(opening_scope, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
        return Error{"invalid opening scope: " + opening_scope};
    }
}

Permissions::Permissions(std::vector<GrantEntry> grants, std::regex scope)
    : grants_(std::move(grants)), scope_(std::move(scope)) {}

Status Permissions::check(std::string_view operation, std::string_view window_label,
                          bool from_page_files) const {
    // One entry must hold both the operation and the window label; matches spread over two entries
    // grant nothing.
    bool granted = std::any_of(grants_.begin(), grants_.end(), [&](const GrantEntry& entry) {
        return entry.operation == operation &&
               std::find(entry.windows.begin(), entry.windows.end(), window_label) !=
                   entry.windows.end();
    });
    if (granted && from_page_files) return ok();
    return Error{std::string(operation) + " not allowed"};
}

Status Permissions::check_url(const std::string& url) const {
    if (std::regex_match(url, scope_)) return ok();
    return Error{url + " is not allowed by the opening scope"};
}

}  // namespace kmr::host
