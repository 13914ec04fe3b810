// tray.cpp: tray menu and icon of the player, and their handlers.
#include "tray.h"

#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "product.h"

namespace kmr::shell {
namespace {

// The ids set here are the strings on_tray_menu_event compares with, so change both together: an
// id it doesn't know makes the click do nothing.
Expected<host::Menu> make_tray_menu() {
    std::vector<host::MenuItem> items;
    for (auto [id, text] : {std::pair{"show", "Show Player"}, std::pair{"quit", "Quit"}}) {
        auto item = host::make_menu_item(id, text, true);
        // The first failure drops the items already made, so a menu is never built with an entry
        // missing.
        if (!item) return item.error();
        items.push_back(std::move(item).value());
    }
    return host::make_menu(std::move(items));
}

}  // namespace

Status install_tray(host::App& app, host::PlacedHandler on_placed) {
    auto menu = make_tray_menu();
    if (!menu) return menu.error();
    auto icon = app.default_window_icon();
    if (!icon) return Error{"app icon missing"};
    return app.create_tray_icon(host::TrayIconSpec{
        .icon = std::move(*icon),
        .menu = std::move(menu).value(),
        .tooltip = product_name,
        .on_menu_event = on_tray_menu_event,
        .on_icon_event = on_tray_icon_event,
        .on_placed = std::move(on_placed),
    });
}

void show_main_window(host::App& app) {
    auto window = app.window(main_window_label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

void quit_player(host::App& app) {
    // When the request is taken, this returns and run() ends the process after the event loop
    // does; otherwise end_process flushes the standard streams and exits from here, without
    // returning.
    if (!app.request_exit(exit_ok)) end_process(exit_ok);
}

void on_tray_menu_event(host::App& app, const std::string& item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "quit") {
        quit_player(app);
    }
}

void on_tray_icon_event(host::App& app, const host::TrayIconEvent& event) {
    using Event = host::TrayIconEvent;
    // Testing for Up as well as Left keeps the press of the same click from showing the window a
    // first time.
    if (event.button == Event::Button::Left && event.state == Event::ButtonState::Up)
        show_main_window(app);
}

}  // namespace kmr::shell
