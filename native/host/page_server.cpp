// page_server.cpp: page-file lookup, decompression and response headers.
#include "host/page_server.h"

#include <brotli/decode.h>

#include <memory>

#include "host/csp.h"

namespace kmr::host {

namespace {
// Turns a request path into a store key, finds the file by linear search, unpacks it and, for
// HTML, builds a policy header from the script hashes. Files are unpacked anew for each request
// and nothing is cached, so serve() changes no shared state.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    size_t avail_in = packed.size();
    const std::uint8_t* next_in = packed.data();
    std::uint8_t chunk[16384];
    for (;;) {
        size_t avail_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // Output is kept before the result is examined, since the last round also delivers bytes.
        // A 40000-byte file needs at least three rounds of up to 16384.
        out.insert(out.end(), chunk, next_out);
        // Bytes left over after the end of the stream count as corruption.
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(out) : std::nullopt;
        // All input was given at once, so a decoder asking for more means a truncated file.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

PageServer::PageServer(PageStore store, ContentSecurityPolicy policy)
    : store_(std::move(store)), policy_(std::move(policy)) {}

const PageFile* PageServer::find(std::string_view key) const {
    for (const auto& file : store_.files)
        if (file.key == key) return &file;
    return nullptr;
}

// Takes a finished key: unlike serve(), it neither adds a leading "/" nor maps "/" to
// "/index.html".
bool PageServer::has(std::string_view key) const { return find(key) != nullptr; }

Expected<PageResponse> PageServer::serve(std::string_view path) const {
    std::string key;
    if (path.empty() || path == "/") {
        key = "/index.html";
    } else {
        // "app.js" becomes "/app.js"; "/app.js" stays as it is.
        if (path.front() != '/') key = "/";
        key.append(path);
    }
    const PageFile* file = find(key);
    if (!file) return Error{"page file not found: " + key};
    auto body = brotli_decompress(file->brotli);
    if (!body) return Error{"page file " + key + " is corrupt"};
    PageResponse response{file->media_type, std::move(*body), std::nullopt};
    if (file->media_type == "text/html") {
        // A copy, because the store's shared list must not collect the hashes of single files.
        std::vector<std::string> hashes = store_.every_page_hashes;
        hashes.insert(hashes.end(), file->script_hashes.begin(), file->script_hashes.end());
        response.content_security_policy = csp_header(policy_, hashes);
    }
    return response;
}

}  // namespace kmr::host
