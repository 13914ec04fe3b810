// page_request_fuzzer.cpp: arbitrary request paths (any bytes: percent
// encodings, "..", NUL, repeated or missing slashes) into the page server
// built from the program's compiled-in page store and policy, as the host
// serves its page scheme. Checks that exactly the page files answer, each
// under its own key and media type, and everything else is "not found".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "host/page_server.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

struct Page {
    std::string_view key;
    std::string_view media_type;
};
constexpr Page kPages[] = {
    {"/index.html", "text/html"},
    {"/style.css", "text/css"},
    {"/main.js", "text/javascript"},
    {"/logo.png", "image/png"},
    {"/logo-28.png", "image/png"},
    {"/logo-56.png", "image/png"},
    {"/logo-160.png", "image/png"},
    {"/logo-320.png", "image/png"},
};

// The page a path names: "" and "/" name the entry page; otherwise the path
// with one leading "/" added when it has none must be a key exactly.
const Page* named_page(std::string_view path) {
    if (path.empty() || path == "/") return &kPages[0];
    for (const Page& page : kPages) {
        if (path == page.key || path == page.key.substr(1)) return &page;
    }
    return nullptr;
}

const kmr::host::PageServer& server() {
    static const kmr::host::PageServer pages(kmr::config::page_store(), kmr::config::policy());
    return pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(bytes), size);
    const auto response = server().serve(path);
    const Page* page = named_page(path);
    if (page == nullptr) {
        require(!response && response.error().message.starts_with("page file not found: "));
        return 0;
    }
    require(static_cast<bool>(response));
    require(response->media_type == page->media_type && !response->body.empty());
    require(response->content_security_policy.has_value() == (page->media_type == "text/html"));
    return 0;
}
