// app.h: the application and its window: the builder, the event loop, the
// window found by label, the exit request, and the tray icon and media
// controls it keeps. Names no platform type; the Linux implementation (GTK 3,
// WebKitGTK 4.1, Ayatana AppIndicator, GDBus) lives in *_gtk.cpp, CMake
// target kmr_host. Main thread only, except the Builder (any thread before
// build).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "host/context.h"
#include "host/media_controls.h"
#include "host/page_bridge.h"
#include "host/rendering.h"
#include "host/tray_icon.h"

namespace kmr::host {

class AppImpl;
class WindowImpl;

// Called once on the main thread when the event loop starts, after the
// window of the configuration exists. Page calls that arrive while it runs
// are answered after it returns. An error ends the event loop before it
// starts: run() returns it.
using SetupHook = std::function<Status(App& app)>;

// A handle to a window of the application, found by label. Main thread only.
// Handles stay safe after the window is closed: every operation then fails
// with "window <label> is closed".
class Window {
public:
    explicit Window(std::shared_ptr<WindowImpl> impl);

    // Makes a hidden window visible; a visible one is left as it is.
    Status show();
    // Brings a visible window to the front with the keyboard focus,
    // restoring it first when it is minimised; a hidden window is left hidden.
    Status set_focus();

private:
    std::string label_;
    std::weak_ptr<WindowImpl> impl_;
};

// The running application. Created by Builder::build, lives until run()
// returns; not copyable or movable, so hooks may keep `App&`. Main thread only.
class App {
public:
    explicit App(std::unique_ptr<AppImpl> impl);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop: creates the window, calls the setup hook, then
    // dispatches events until an exit request or until the window is
    // closed. Returns the exit status asked for (0 when the window closed),
    // or the setup hook's error. Call once.
    Expected<int> run();

    // Asks the event loop to end; run() then returns `status` (the first
    // request's). Fails when the loop cannot take the request: run() has not
    // been called or has returned.
    Status request_exit(int status);

    std::optional<Window> window(std::string_view label);

    // A copy of the configuration's default window icon, if there is one.
    std::optional<Icon> default_window_icon() const;

    // False where the desktop gives an application no way to keep a window
    // above the others (a Wayland display: GTK 3 has no such request there);
    // keeping the window above, as the page asks, then changes nothing that
    // the user sees.
    bool keeps_windows_above() const;

    // Which GL renderer was found at start-up and how the page is painted
    // because of it.
    const RenderingChoice& rendering() const;

    // Creates the tray icon, once, and keeps it until the process ends. On a
    // screen scaled N times (GDK_SCALE=N), the tray host is given, in place
    // of TrayIconSpec::icon, the smallest image of the configuration's icon
    // set with at least N times its pixels, so that it is drawn sharp.
    // Returns at once; TrayIconSpec::on_placed tells when the icon is in place.
    Status create_tray_icon(TrayIconSpec spec);

    // Offers the player to the desktop's media controls, showing `MediaStatus{}`
    // until update_media_controls. Fails when the desktop cannot be reached
    // (on Linux: no session bus, or the bus refuses the names); the
    // application runs on without them.
    Status create_media_controls(MediaControlsSpec spec);
    // Shows `status`; the desktop is told what changed. Fails when no media
    // controls were created.
    Status update_media_controls(const MediaStatus& status);

    Emitter emitter() const;

private:
    std::unique_ptr<AppImpl> impl_;
};

// Collects what the application is made of. Any thread; build() once.
class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Enables the page's `__BRIDGE__.openExternal(url)`: a URL within the
    // opening scope is handed to the desktop's default handler for its scheme.
    // Without it, openExternal rejects.
    Builder& register_url_opener();

    Builder& setup(SetupHook hook);
    Builder& on_command(CommandHandler handler);
    // Events sent through `emitter` reach the application's pages.
    Builder& attach_emitter(const Emitter& emitter);
    // Lets a WebDriver automation session drive the window created first
    // (see automation_requested).
    Builder& automation(bool enabled);

    // Validates the context, the one place that does: one window, created at
    // start-up, whose entry page is among the page files; a default window
    // icon, if any, that is RGBA of its size; an opening scope that compiles.
    // Opens the display and prepares the application; nothing is shown
    // before run(). Must be called on the thread that then calls run().
    // X11 is preferred to Wayland when both are there (a Wayland session
    // with XWayland), since only X11 lets a window be kept above the others
    // and lets the window manager move and size a frameless window as the
    // page asks; GDK_BACKEND, when set, decides instead.
    Expected<std::unique_ptr<App>> build(Context context);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// True when the command line holds "--automation", the one argument the
// program reads (a WebDriver server starts it so); every other is ignored.
bool automation_requested(int argc, const char* const* argv);

}  // namespace kmr::host
