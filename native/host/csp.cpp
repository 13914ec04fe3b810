// csp.cpp: builds the policy header text.
#include "host/csp.h"

namespace kmr::host {

std::string csp_header(const ContentSecurityPolicy& policy,
                       const std::vector<std::string>& script_hashes) {
    std::string text;
    for (const auto& directive : policy) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) text += " " + source;
        // Hashes follow the directive's own sources. Nothing creates script-src when the policy
        // lacks it: the hashes are then left out of the header.
        if (directive.name == "script-src")
            for (const auto& hash : script_hashes) text += " " + hash;
    }
    return text;
}

}  // namespace kmr::host
