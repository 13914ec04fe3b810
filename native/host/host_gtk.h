// host_gtk.h: the Linux host's internals (GTK 3, WebKitGTK 4.1): the
// application, its window with its web view, and its tray icon. Included
// only by the host's own .cpp files. Everything here runs on the main thread
// unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/emitter_core.h"
#include "host/app.h"
#include "host/operations.h"
#include "host/page_server.h"
#include "host/permissions.h"

namespace kmr::host {

// The page files are served under this scheme and host: origin
// "kalimora://app", entry page "kalimora://app/index.html".
inline constexpr const char* kScheme = "kalimora";
inline constexpr const char* kPageHost = "app";
inline const std::string kOrigin = std::string(kScheme) + "://" + kPageHost;

template <class T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// True when `uri` belongs to the page files' origin.
bool is_page_origin(const char* uri);

// A pixbuf holding a copy of `icon` (RGBA of its size).
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon);

// The session bus connection that the process shares (every g_bus_get gets
// it while one is held), set not to end the process when the bus goes away:
// GDBus raises SIGTERM then by default, and the player and its sound should
// outlive a desktop session's bus. Fails when there is no session bus.
Expected<GObjectPtr<GDBusConnection>> session_bus();

// The switch of this WebKit that gives each animation a frame rate of its
// own (Animation.frameRate): off by default, switched on in every web view.
inline constexpr const char* kAnimationFrameRatesFeature = "WebAnimationsCustomFrameRate";

struct WebKitFeatureUnref {
    void operator()(WebKitFeature* feature) const { webkit_feature_unref(feature); }
};
using WebKitFeaturePtr = std::unique_ptr<WebKitFeature, WebKitFeatureUnref>;

// The feature of this WebKit called `identifier` (as listed by
// webkit_settings_get_all_features()), or none when this WebKit has none.
WebKitFeaturePtr webkit_feature(std::string_view identifier);

// The kind of the display GTK opened (display_gtk.cpp).
bool display_is_x11();
bool display_is_wayland();

class AppImpl;
class TrayImpl;
// Destroys a tray icon (defined beside TrayImpl).
struct TrayDeleter {
    void operator()(TrayImpl* tray) const;
};
using TrayPtr = std::unique_ptr<TrayImpl, TrayDeleter>;

class MediaControlsImpl;
// Destroys the media controls (defined beside MediaControlsImpl).
struct MediaControlsDeleter {
    void operator()(MediaControlsImpl* media) const;
};
using MediaControlsPtr = std::unique_ptr<MediaControlsImpl, MediaControlsDeleter>;

// The window: a frameless GtkWindow holding a WebKitWebView, with the
// user content manager that carries the page-side bridge.
class WindowImpl : public OperationTarget {
public:
    WindowImpl(AppImpl& app, WindowConfig config);
    ~WindowImpl();  // destroys the GTK window if it is still open
    WindowImpl(const WindowImpl&) = delete;
    WindowImpl& operator=(const WindowImpl&) = delete;

    const WindowConfig& config() const { return config_; }
    bool is_open() const { return window_ != nullptr; }
    WebKitWebView* view() const { return view_; }

    // The operations of the page (operations.h); show and set_focus also
    // serve App's Window handle.
    void show() override;
    void hide() override;
    void set_focus() override;
    void minimize() override;
    void close() override;
    void set_size(int width, int height) override;
    void set_always_on_top(bool on) override;
    void start_dragging() override;
    void toggle_maximize() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;
    bool is_always_on_top() const override;
    Json inner_size() const override;
    Json outer_position() const override;
    int scale_factor() const override;
    std::string title() const override;
    Status open_url(const std::string& url) override;

    // Sends an event to the page if a page of our origin is loaded.
    void deliver_event(const std::string& event, const Json& payload);

private:
    void build_view();
    void apply_rendering_choice();
    void apply_min_size(int width, int height);
    void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // `reply` answers the page's call once; it may outlive this call.
    using ReplyFn = std::function<void(bool ok, const Json& value)>;
    void handle_bridge_call(const std::string& text, const ReplyFn& reply);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_view_close(gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    AppImpl& app_;
    const WindowConfig config_;
    GObjectPtr<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;  // owned toplevel; nullptr once destroyed
    WebKitWebView* view_ = nullptr;  // child of window_
    GdkWindowState state_ = GdkWindowState(0);
    bool always_on_top_ = false;
    struct Press {
        double x_root = 0, y_root = 0;
        guint32 time = GDK_CURRENT_TIME;
        guint button = 1;
    } last_press_;
};

// The registrations collected by the Builder.
struct AppParts {
    bool url_opener = false;
    bool automation = false;
    SetupHook setup;
    CommandHandler on_command;
    std::vector<std::shared_ptr<EmitterCore>> emitters;
};

class AppImpl {
public:
    AppImpl(Context context, AppParts parts, std::future<std::optional<std::string>> gl_renderer,
            PageServer pages, Permissions permissions);
    ~AppImpl();
    AppImpl(const AppImpl&) = delete;
    AppImpl& operator=(const AppImpl&) = delete;

    // Immutable after construction.
    const Context& context() const { return context_; }
    const Permissions& permissions() const { return permissions_; }
    const std::string& bridge_script() const { return bridge_script_; }
    const std::string& bridge_token() const { return bridge_token_; }
    bool automation() const { return parts_.automation; }

    WebKitWebContext* web_context() const;
    // Waits for the renderer probe the first time.
    const RenderingChoice& rendering() const;
    // This WebKit's switch for per-animation frame rates, switched on in
    // every web view; null when this WebKit has none.
    WebKitFeature* animation_frame_rates() const { return animation_frame_rates_.get(); }
    void set_facade(App* app) { facade_ = app; }
    // Delivers the events of `emitter` to this application's pages.
    void attach_emitter(std::shared_ptr<EmitterCore> emitter);
    Expected<int> run();
    Status request_exit(int status);
    std::shared_ptr<WindowImpl> find_window(std::string_view label) const;
    Status create_tray_icon(TrayIconSpec spec);
    Status create_media_controls(MediaControlsSpec spec);
    Status update_media_controls(const MediaStatus& status);
    Status open_url(const std::string& url) const;
    void dispatch_command(const std::string& name, const Json& args, Responder responder);
    // Called by the window when its GTK window is destroyed.
    void window_closed();
    // Called by the window whenever its page has finished loading.
    void page_loaded();
    App& facade() { return *facade_; }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    void serve(WebKitURISchemeRequest* request) const;

    const Context context_;
    const AppParts parts_;
    const PageServer pages_;
    const Permissions permissions_;
    const std::string bridge_token_;
    const std::string bridge_script_;

    // Where run() is: Built until it is called; SettingUp while the setup
    // hook runs; Running in the event loop; Ending once an exit was asked
    // for or the window closed (the loop ends, or is not entered); Ended
    // once run() has returned.
    enum class Phase { Built, SettingUp, Running, Ending, Ended };
    // Ends the event loop with `status`, or keeps it from starting.
    void end_with(int status);

    App* facade_ = nullptr;
    GObjectPtr<WebKitWebContext> web_context_;
    std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop_;
    std::shared_ptr<WindowImpl> window_;  // from run() on
    TrayPtr tray_;
    MediaControlsPtr media_;
    std::vector<std::shared_ptr<EmitterCore>> attached_;
    Phase phase_ = Phase::Built;
    int exit_status_ = 0;  // set on entering Ending
    bool start_up_memory_returned_ = false;
    // Events posted from other threads reach this object only while it lives.
    std::shared_ptr<AppImpl*> alive_;
    mutable std::future<std::optional<std::string>> gl_renderer_;  // read once, by rendering()
    mutable std::optional<RenderingChoice> rendering_;
    const WebKitFeaturePtr animation_frame_rates_ = webkit_feature(kAnimationFrameRatesFeature);
};

}  // namespace kmr::host
