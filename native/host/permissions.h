// permissions.h: the grant table of host operations the page may call, and
// the scope of URLs that may be opened outside the program. Immutable after
// creation; any thread.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host/context.h"

namespace kmr::host {

class Permissions {
public:
    // Fails with "invalid opening scope: <pattern>" when the pattern does not
    // compile as an ECMAScript regular expression.
    static Expected<Permissions> create(std::vector<GrantEntry> grants,
                                        const std::string& opening_scope);

    // Allowed when an entry names `operation` and `window_label`, and the
    // call comes from a page served from the page files. Otherwise fails
    // with "<operation> not allowed".
    Status check(std::string_view operation, std::string_view window_label,
                 bool from_page_files) const;

    // Fails with "<url> is not allowed by the opening scope" unless the whole
    // URL matches the scope pattern.
    Status check_url(const std::string& url) const;

private:
    Permissions(std::vector<GrantEntry> grants, std::regex scope);
    std::vector<GrantEntry> grants_;
    std::regex scope_;
};

}  // namespace kmr::host
