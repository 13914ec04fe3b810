// context.h: the configuration a host is built from: identity, windows, page
// files with their script hashes, content security policy, grant table,
// URL-opening scope and default window icon. Plain immutable data, assembled
// once on any thread and handed to the builder; no platform types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kmr::host {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
};

// Sizes are logical pixels (the host scales them on HiDPI screens). The
// host binds no page-zoom shortcuts, and a frameless window gets a shadow
// only where the platform draws one for it.
struct WindowConfig {
    std::string label;
    bool create_at_startup = true;
    std::string entry_page;  // a page-file name without the leading "/"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;   // 0: no minimum
    int min_height = 0;
    bool centred = false;
    bool decorations = true;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    bool always_on_top = false;
};

// One stored page file under its key ("/index.html"), Brotli-compressed.
struct PageFile {
    std::string key;
    std::string media_type;
    std::span<const std::uint8_t> brotli;  // static storage
    // Hash sources ("'sha256-...'") added to script-src of this HTML file only.
    std::vector<std::string> script_hashes;
};

struct PageStore {
    std::vector<PageFile> files;
    // Hash sources added to script-src of every HTML file.
    std::vector<std::string> every_page_hashes;
};

// One directive ("script-src" with its sources); the policy is the ordered list.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
using ContentSecurityPolicy = std::vector<CspDirective>;

// A host operation (operations.h) the page may call from the windows named.
struct GrantEntry {
    std::string operation;
    std::vector<std::string> windows;  // window labels
};

// A square or rectangular RGBA image, 4 bytes per pixel, rows top to bottom.
struct Icon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// One PNG file of the packaging icon set: drawn for `size` x `size` logical
// pixels at `scale` device pixels per logical pixel.
struct IconSetImage {
    int size = 0;
    int scale = 1;
    std::span<const std::uint8_t> png;  // static storage
    int pixels() const { return size * scale; }
};

struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;
    PageStore pages;
    ContentSecurityPolicy policy;  // without the stored script hashes
    std::vector<GrantEntry> grants;
    std::string opening_scope;  // ECMAScript regular expression a URL must match
    std::optional<Icon> default_icon;
    // The icon drawn at other sizes and scales, for trays on scaled screens.
    std::vector<IconSetImage> icon_set;
};

}  // namespace kmr::host
