// tray.h: the tray icon with its menu ("Show Player", "Quit") and the handlers
// of its events. Everything here runs on the main thread, inside the setup
// hook or the host's event dispatch.
#pragma once

#include <string>

#include "host/app.h"

namespace kmr::shell {

// Creates menu and icon and registers the icon with the host; `on_placed`
// runs once the icon is in place (host::TrayIconSpec::on_placed). Fails with
// "app icon missing" when the configuration has no default window icon, or
// with the host's error when an item, the menu or the icon cannot be made.
Status install_tray(host::App& app, host::PlacedHandler on_placed);

// Shows the window `main`, restores it when it is minimised, brings it to
// the front and gives it the focus; does nothing when there is no such
// window, and ignores failures of either step.
void show_main_window(host::App& app);

// Ends the program with status 0: asks the event loop to end, or, when it
// cannot take the request, ends the process at once.
void quit_player(host::App& app);

// `show`: show the window; `quit`: quit_player; any other id: nothing.
void on_tray_menu_event(host::App& app, const std::string& item_id);

// The release of a left click shows the window; every other event: nothing.
void on_tray_icon_event(host::App& app, const host::TrayIconEvent& event);

}  // namespace kmr::shell
