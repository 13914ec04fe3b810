// config.cpp: the values of the compiled-in configuration.
#include "config/config.h"

#include <iterator>

#include "host/operations.h"
#include "product.h"

namespace kmr::config {
namespace {

const std::uint8_t kDefaultIcon[] = {
#include "default_icon.inc"
};
static_assert(sizeof kDefaultIcon == 32 * 32 * 4);

#include "icon_set.inc"

}  // namespace

host::Identity identity() {
    return {product_name, product_version, app_id, package_name};
}

host::WindowConfig main_window() {
    host::WindowConfig w;
    w.label = main_window_label;
    w.create_at_startup = true;
    w.entry_page = "index.html";
    w.title = product_name;
    w.width = 400;
    w.height = 460;
    w.min_width = 340;
    w.min_height = 400;
    w.centred = true;
    w.decorations = false;
    w.resizable = true;
    w.visible = true;
    w.focused = true;
    w.always_on_top = false;
    return w;
}

host::ContentSecurityPolicy policy() {
    return {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}},
        {"font-src", {"https://fonts.gstatic.com"}},
        {"connect-src", {"'self'", "https:", "http:"}},
        {"img-src", {"'self'", "https:", "data:"}},
        {"media-src", {"http:", "https:"}},
    };
}

// Every operation of the host's table (the window changes, the window
// queries and the opening of external URLs), to the window `main`.
std::vector<host::GrantEntry> grants() {
    std::vector<host::GrantEntry> table;
    for (const host::Operation& operation : host::operations())
        table.push_back({std::string(operation.name), {main_window_label}});
    return table;
}

std::string opening_scope() { return R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"; }

host::Icon default_icon() {
    return {std::vector<std::uint8_t>(std::begin(kDefaultIcon), std::end(kDefaultIcon)), 32, 32};
}

std::vector<host::IconSetImage> icon_set() {
    return {{32, 1, k_32x32_png}, {128, 1, k_128x128_png}, {128, 2, k_128x128_2x_png}};
}

// The host's builder checks the context as a whole (Builder::build).
Expected<host::Context> make_context() {
    return host::Context{identity(),      {main_window()}, page_store(), policy(), grants(),
                         opening_scope(), default_icon(),  icon_set()};
}

}  // namespace kmr::config
