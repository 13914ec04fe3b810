// host.h: the webview host: application builder, event loop, windows found by
// label, exit request, tray icon with menu, the desktop's media controls, and
// the page bridge (commands from the page, events to the page). Names no
// platform type; the Linux implementation (GTK 3, WebKitGTK 4.1, Ayatana
// AppIndicator, GDBus) lives in *_gtk.cpp; CMake target kmr_host. Everything here is called on the main thread, except
// Emitter::emit (any thread) and the Builder (any thread before build).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/context.h"
#include "host/rendering.h"

namespace kmr::host {

using Json = nlohmann::json;

class App;
class AppImpl;
class WindowImpl;
class EmitterCore;

// ---------------------------------------------------------------- commands

// The one answer to one page command. Exactly one of the calls below should
// be made, once; a Responder dropped without an answer rejects the call with
// "command <name> gave no answer", so every page call is answered.
// Move-only; main thread only.
class Responder {
public:
    using Sink = std::function<void(bool ok, Json value)>;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves the page's promise with `result` (null when there is none).
    void resolve(Json result);
    // Rejects the page's promise with the JSON string `error`.
    void reject(std::string error);
    // Rejects with "unknown command <name>".
    void no_such_command();

    const std::string& command() const { return command_; }

private:
    void answer(bool ok, Json value);
    std::string command_;
    Sink sink_;  // empty once answered
};

// Called on the main thread for each `__BRIDGE__.invoke(name, args)` from a
// page of our origin. `args` is always a JSON object (an absent or non-object
// argument arrives as {}). The handler answers through the responder before
// returning (commands are synchronous).
using CommandHandler =
    std::function<void(App& app, const std::string& name, const Json& args, Responder responder)>;

// Called once on the main thread when the event loop starts, after the
// windows of the configuration exist. Page calls that arrive while it runs
// are answered after it returns. An error ends the event loop before it
// starts: run() returns it.
using SetupHook = std::function<Status(App& app)>;

// ------------------------------------------------------------------ events

// Sends events to the page: emit(name, payload) calls every handler registered
// in the page with `__BRIDGE__.listen(name, handler)` with the payload as its
// one argument (listen returns a function that unsubscribes). Copyable; emit may be called from
// ANY thread: the event is handed to the main thread and delivered, in emit
// order, to the pages of our origin then loaded. Events emitted while no
// application is attached, or no page is loaded, are dropped. The payload
// reaches the page as data (parsed JSON), never as script.
class Emitter {
public:
    Emitter();  // a new channel, not yet attached to an application
    void emit(std::string event, Json payload) const;

private:
    friend class App;
    friend class Builder;
    std::shared_ptr<EmitterCore> core_;
};

// ------------------------------------------------------------------ window

// A handle to a window of the application, found by label. Main thread only.
// Handles stay safe after the window is closed: every operation then fails
// with "window <label> is closed".
class Window {
public:
    explicit Window(std::shared_ptr<WindowImpl> impl);
    const std::string& label() const { return label_; }

    // Makes a hidden window visible; a visible one is left as it is.
    Status show();
    Status hide();
    // Brings a visible window to the front with the keyboard focus,
    // restoring it first when it is minimised; a hidden window is left hidden.
    Status set_focus();
    Status minimize();
    // Destroys the window; closing the last window ends the event loop with 0.
    Status close();
    // Inner size in logical pixels.
    Status set_size(int width, int height);
    Status set_always_on_top(bool on);

    Expected<bool> is_visible() const;
    Expected<bool> is_minimized() const;

private:
    std::string label_;
    std::weak_ptr<WindowImpl> impl_;
};

// -------------------------------------------------------------------- tray

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuItem> items;  // in display order, no separators
};

// What happened on the tray icon. Which of these a tray host reports depends
// on the desktop (see TrayIconSpec).
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

using MenuEventHandler = std::function<void(App& app, const std::string& item_id)>;
using IconEventHandler = std::function<void(App& app, const TrayIconEvent& event)>;

// On Linux (Ayatana AppIndicator, a StatusNotifierItem): the tooltip is
// shown as the indicator's title; the tray host decides what a left click
// does (StatusNotifierItem hosts open the menu), so on_icon_event is not
// called and menu_on_left_click cannot be changed there.
struct TrayIconSpec {
    Icon icon;
    Menu menu;
    std::string tooltip;
    MenuEventHandler on_menu_event;  // main thread, given the item id
    IconEventHandler on_icon_event;  // main thread
    bool menu_on_left_click = true;
};

// Fails with "menu item id is empty" or "menu item text is empty".
Expected<MenuItem> make_menu_item(std::string id, std::string text, bool enabled);
// Fails with "menu has no items" or "duplicate menu item id <id>".
Expected<Menu> make_menu(std::vector<MenuItem> items);

// ---------------------------------------------------------- media controls

// What the desktop's media controls (panels, lock screen, media keys,
// remote-control clients) show of the player.
struct MediaStatus {
    bool playing = false;
    double volume = 0.0;  // 0.0 silent to 1.0 full
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    bool operator==(const MediaStatus&) const = default;
};

// What the desktop asks of the player.
struct MediaRequest {
    enum class Action { Play, Pause, PlayPause, Stop, SetVolume, Raise, Quit };
    Action action = Action::Play;
    double volume = 0.0;  // SetVolume only, within 0.0 to 1.0
};

using MediaRequestHandler = std::function<void(App& app, const MediaRequest& request)>;

// On Linux: an MPRIS 2 player on the session bus, under
// "org.mpris.MediaPlayer2.<name>", or "org.mpris.MediaPlayer2.<name>.instance<PID>"
// when another process has that name. A live stream: no seeking, no track
// list, no next or previous track, no opening of URIs.
struct MediaControlsSpec {
    std::string name;           // the bus name's last part, e.g. "kalimora"
    std::string identity;       // the player's name shown to the user
    std::string desktop_entry;  // the desktop entry's base name
    std::string art_url;        // the picture of every track (a URI); may be empty
    MediaRequestHandler on_request;  // main thread
};

// ------------------------------------------------------------- application

// The running application. Created by Builder::build, lives until run()
// returns; not copyable or movable, so hooks may keep `App&`. Main thread only.
class App {
public:
    explicit App(std::unique_ptr<AppImpl> impl);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop: creates the start-up windows, calls the setup
    // hook, then dispatches events until an exit request or until the last
    // window is closed. Returns the exit status asked for (0 when the last
    // window closed), or the setup hook's error. Call once.
    Expected<int> run();

    // Asks the event loop to end; run() then returns `status`. Fails only
    // when the loop cannot take the request (it is not running).
    Status request_exit(int status);

    std::optional<Window> window(std::string_view label);

    // A copy of the configuration's default window icon, if there is one.
    std::optional<Icon> default_window_icon() const;

    // False where the desktop gives an application no way to keep a window
    // above the others (a Wayland display: GTK 3 has no such request there);
    // Window::set_always_on_top then changes nothing that the user sees.
    bool keeps_windows_above() const;

    // Which GL renderer was found at start-up and how the page is painted
    // because of it.
    const RenderingChoice& rendering() const;

    // Creates the tray icon and keeps it until the process ends. On a
    // screen scaled N times (GDK_SCALE=N), the tray host is given, in place
    // of TrayIconSpec::icon, the smallest image of the configuration's icon
    // set with at least N times its pixels, so that it is drawn sharp. Returns
    // once the tray host has taken the icon (when a tray host runs, this
    // waits for it to answer, at most 5 s, running the event loop).
    Status create_tray_icon(TrayIconSpec spec);

    // Offers the player to the desktop's media controls, showing `MediaStatus{}`
    // until update_media_controls. Fails when the desktop cannot be reached
    // (on Linux: no session bus, or the bus refuses the names); the
    // application runs on without them.
    Status create_media_controls(MediaControlsSpec spec);
    // Shows `status`; the desktop is told what changed. Fails when no media
    // controls were created.
    Status update_media_controls(const MediaStatus& status);

    // The shared object of type T registered with Builder::manage, or nullptr.
    template <class T>
    T* state() const {
        return static_cast<T*>(state_ptr(std::type_index(typeid(T))));
    }

    Emitter emitter() const;

    AppImpl& impl() { return *impl_; }

private:
    void* state_ptr(std::type_index type) const;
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

    // Registers one shared object per type; App::state<T>() finds it.
    template <class T>
    Builder& manage(std::shared_ptr<T> object) {
        states_[std::type_index(typeid(T))] = std::move(object);
        return *this;
    }

    Builder& setup(SetupHook hook);
    Builder& on_command(CommandHandler handler);
    // Events sent through `emitter` reach the application's pages.
    Builder& attach_emitter(const Emitter& emitter);
    // Lets a WebDriver automation session drive the window created first
    // (see automation_requested).
    Builder& automation(bool enabled);

    // Validates the context (windows, page files, policy, scope pattern),
    // opens the display and prepares the application; nothing is shown
    // before run(). Must be called on the thread that then calls run().
    // X11 is preferred to Wayland when both are there (a Wayland session
    // with XWayland), since only X11 lets a window be kept above the others
    // and lets the window manager move and size a frameless window as the
    // page asks; GDK_BACKEND, when set, decides instead.
    Expected<std::unique_ptr<App>> build(Context context);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// True when the command line holds "--automation", the one argument the
// program reads (a WebDriver server starts it so); every other is ignored.
bool automation_requested(int argc, const char* const* argv);

}  // namespace kmr::host
