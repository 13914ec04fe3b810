// config.cpp: the values of the compiled-in configuration.
#include "config/config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "host/operations.h"
#include "host/resource_bytes.h"
#include "kmr_icons.h"
#include "product.h"

namespace kmr::config {
namespace {

std::string icon_path(const char* file) { return std::string(kmr_icons_prefix) + "/" + file; }

}  // namespace

host::Identity identity() {
    return {product_name, product_version, app_id, package_name};
}

host::WindowConfig main_window() {
    host::WindowConfig w;
    w.label = main_window_label;
    w.create_at_startup = true;
    // No leading "/" here: make_context() adds it to form the page store's key.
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

// A directive listed here replaces default-src for its kind of resource instead of adding to it:
// font-src has no 'self', so the page's own origin serves no fonts.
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

std::optional<host::Icon> default_icon() {
    kmr_icons_get_resource();  // links the bundle in, which registers it
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> decoded(
        gdk_pixbuf_new_from_resource(icon_path("32x32.png").c_str(), nullptr), &g_object_unref);
    if (!decoded) return std::nullopt;
    // RGBA, 8 bits a sample: an alpha channel the PNG has is copied as it is.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0),
                                                                 &g_object_unref);
    if (!pixbuf) return std::nullopt;
    host::Icon icon{{}, gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get())};
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int row = 0; row < icon.height; ++row)
        icon.rgba.insert(icon.rgba.end(), pixels + row * stride, pixels + row * stride + icon.width * 4);
    return icon;
}

std::vector<host::IconSetImage> icon_set() {
    GResource* bundle = kmr_icons_get_resource();
    return {{32, 1, host::resource_bytes(bundle, icon_path("32x32.png"))},
            {128, 1, host::resource_bytes(bundle, icon_path("128x128.png"))},
            {128, 2, host::resource_bytes(bundle, icon_path("128x128@2x.png"))}};
}

// The host's builder checks the context as a whole (Builder::build).
Expected<host::Context> make_context() {
    return host::Context{identity(),      {main_window()}, page_store(), policy(), grants(),
                         opening_scope(), default_icon(),  icon_set()};
}

}  // namespace kmr::config
