// tray_icon.h: the tray icon: its image, tooltip and menu, and the handlers
// of its events. Plain values; validated on any thread, used on the main
// thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "host/context.h"

namespace kmr::host {

class App;

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuItem> items;  // in display order, no separators
};

// A click on the tray icon, where the tray host reports clicks (see
// TrayIconSpec).
struct TrayIconEvent {
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

using MenuEventHandler = std::function<void(App& app, const std::string& item_id)>;
using IconEventHandler = std::function<void(App& app, const TrayIconEvent& event)>;
using PlacedHandler = std::function<void(App& app)>;

// On Linux (Ayatana AppIndicator, a StatusNotifierItem): the tooltip is
// shown as the indicator's title; the tray host decides what a left click
// does (StatusNotifierItem hosts open the menu), so on_icon_event is not
// called there.
struct TrayIconSpec {
    Icon icon;  // a copy of App::default_window_icon()
    Menu menu;
    std::string tooltip;
    MenuEventHandler on_menu_event;  // main thread, given the item id
    IconEventHandler on_icon_event;  // main thread
    // Main thread, once, when the icon is in place: the tray host has
    // answered its registration, or there is none (the XEmbed tray takes the
    // icon), or none answered within 5 s.
    PlacedHandler on_placed;
};

// Fails with "menu item id is empty" or "menu item text is empty".
Expected<MenuItem> make_menu_item(std::string id, std::string text, bool enabled);
// Fails with "menu has no items" or "duplicate menu item id <id>".
Expected<Menu> make_menu(std::vector<MenuItem> items);

}  // namespace kmr::host
