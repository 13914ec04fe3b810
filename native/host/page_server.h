// page_server.h: answers requests for the compiled-in page files: maps a
// request path to a store key, decompresses the file (Brotli) and gives its
// media type and, for HTML, the Content-Security-Policy header. Immutable
// after construction; serve() may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "host/context.h"

namespace kmr::host {

struct PageResponse {
    std::string media_type;
    std::vector<std::uint8_t> body;
    std::optional<std::string> content_security_policy;  // HTML files only
};

class PageServer {
public:
    PageServer(PageStore store, ContentSecurityPolicy policy);

    // `path` is the URL path as requested (still percent-encoded). An empty
    // path or "/" serves "/index.html"; otherwise the key is the path with
    // exactly one leading "/", matched byte for byte against the store.
    // Fails with "page file not found: <key>" or "page file <key> is corrupt".
    Expected<PageResponse> serve(std::string_view path) const;

    bool has(std::string_view key) const;

private:
    const PageFile* find(std::string_view key) const;
    PageStore store_;
    ContentSecurityPolicy policy_;
};

// Brotli-decompresses `packed`; std::nullopt when it is not a complete stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed);

}  // namespace kmr::host
