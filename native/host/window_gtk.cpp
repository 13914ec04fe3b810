// window_gtk.cpp: the application window: a GtkWindow with a WebKitWebView,
// the page-side bridge installed into it, bridge calls checked against the
// grant, and navigation kept inside the page origin. Main thread only.
#include <algorithm>

#include "common/diagnostics.h"
#include "host/bridge_protocol.h"
#include "host/host_gtk.h"

namespace kmr::host {

namespace {

// Holds a script message reply until it is answered, exactly once.
class Reply {
public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~Reply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // The answer is JSON text, passed to the page as a string value.
    void send(bool ok, const Json& value) {
        GObjectPtr<JSCValue> text(jsc_value_new_string(context_, bridge_reply(ok, value).c_str()));
        webkit_script_message_reply_return_value(reply_, text.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

WindowImpl::WindowImpl(AppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_resizable(w, config_.resizable);
    gtk_window_set_default_size(w, config_.width, config_.height);
    apply_min_size(config_.width, config_.height);
    if (config_.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(w, config_.always_on_top);
    always_on_top_ = config_.always_on_top;
    gtk_window_set_focus_on_map(w, config_.focused);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

    build_view();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (config_.visible) {
        if (config_.focused)
            gtk_window_present(w);
        else
            gtk_widget_show(window_);
    }
    const std::string entry = kOrigin + "/" + config_.entry_page;
    webkit_web_view_load_uri(view_, entry.c_str());
}

WindowImpl::~WindowImpl() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

void WindowImpl::build_view() {
    content_.reset(webkit_user_content_manager_new());
    const std::string pages = kOrigin + "/*";
    const char* allow[] = {pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        app_.bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                            kMessageHandler, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                          //
                                         "web-context", app_.web_context(),             //
                                         "user-content-manager", content_.get(),        //
                                         "is-controlled-by-automation", app_.automation(),  //
                                         nullptr));
    apply_rendering_choice();
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect_swapped(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowImpl*>(self)->app_.page_loaded();
}

// Where GL is drawn in software (llvmpipe on most X servers without a GPU,
// and every Xvfb) or missing, the page is painted straight into the window,
// without accelerated compositing layers: compositing the whole view again on
// the CPU for each frame of the page's perpetual CSS animations cost about a
// quarter of a core, painting only the damaged area of each frame well under
// half of that, and the page looks and moves the same. On a GPU, WebKit's own
// policy holds.
//
// Where WebKit offers it, an animation may have a frame rate of its own: the
// page draws its decorative loops at 20 frames a second, and a display frame
// in which nothing else moves is then neither painted nor handed over.
void WindowImpl::apply_rendering_choice() {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (app_.rendering().compositing == Compositing::Never)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (WebKitFeature* frame_rates = app_.animation_frame_rates())
        webkit_settings_set_feature_enabled(settings, frame_rates, TRUE);
}

// The configured minimum holds for user resizing. A smaller size that the
// page asks for (the compact strip) lowers the minimum to that size until
// the page asks for a size at or above the configured minimum again.
void WindowImpl::apply_min_size(int width, int height) {
    if (config_.min_width <= 0 && config_.min_height <= 0) return;
    GdkGeometry geometry{};
    geometry.min_width = std::min(config_.min_width, width);
    geometry.min_height = std::min(config_.min_height, height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void WindowImpl::show() {
    if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
}

void WindowImpl::hide() { gtk_widget_hide(window_); }

// Presenting maps a minimised window again (the window manager restores it),
// raises it and asks for the keyboard focus.
void WindowImpl::set_focus() {
    if (!gtk_widget_get_visible(window_)) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void WindowImpl::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

// Closes from an idle callback, so that the web view that asked (and waits
// for the answer) is not destroyed inside its own call.
void WindowImpl::close() {
    g_idle_add(
        [](gpointer window) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(window));
            g_object_unref(window);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_));
}

void WindowImpl::set_size(int width, int height) {
    apply_min_size(width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void WindowImpl::set_always_on_top(bool on) {
    always_on_top_ = on;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

void WindowImpl::start_dragging() {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root),
                               static_cast<gint>(last_press_.y_root), last_press_.time);
}

void WindowImpl::toggle_maximize() {
    if (!config_.resizable) return;
    if (is_maximized())
        gtk_window_unmaximize(GTK_WINDOW(window_));
    else
        gtk_window_maximize(GTK_WINDOW(window_));
}

bool WindowImpl::is_visible() const { return gtk_widget_get_visible(window_); }
bool WindowImpl::is_minimized() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
bool WindowImpl::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool WindowImpl::is_always_on_top() const { return always_on_top_; }

Json WindowImpl::inner_size() const {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {{"width", width}, {"height", height}};
}

Json WindowImpl::outer_position() const {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {{"x", x}, {"y", y}};
}

int WindowImpl::scale_factor() const { return gtk_widget_get_scale_factor(window_); }

std::string WindowImpl::title() const {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return title ? title : "";
}

// ------------------------------------------------------------- the bridge

Status WindowImpl::open_url(const std::string& url) { return app_.open_url(url); }

void WindowImpl::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto held = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));
    ReplyFn reply = [held](bool ok, const Json& answer) { held->send(ok, answer); };
    if (!jsc_value_is_string(value)) return reply(false, "malformed bridge message");
    GCharPtr text(jsc_value_to_string(value));
    handle_bridge_call(text.get(), reply);
}

void WindowImpl::handle_bridge_call(const std::string& text, const ReplyFn& reply) {
    if (!is_open()) return reply(false, "window " + config_.label + " is closed");
    if (!is_page_origin(webkit_web_view_get_uri(view_)))
        return reply(false, "bridge calls are accepted only from " + kOrigin);
    auto call = parse_bridge_call(text, app_.bridge_token());
    if (!call) return reply(false, call.error().message);

    if (call->kind == BridgeCall::Kind::Command) {
        Responder responder(call->name, [reply](bool ok, Json value) { reply(ok, value); });
        return app_.dispatch_command(call->name, call->args, std::move(responder));
    }
    if (Status allowed = app_.permissions().check(call->name, config_.label, true); !allowed)
        return reply(false, allowed.error().message);
    auto result = run_operation(*this, call->name, call->args);
    if (!result) return reply(false, result.error().message);
    reply(true, result.value());
}

void WindowImpl::deliver_event(const std::string& event, const Json& payload) {
    if (!is_page_origin(webkit_web_view_get_uri(view_))) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    g_variant_dict_insert(&args, "payload", "s", text.c_str());
    // A fixed function body; the event and its JSON text arrive as arguments.
    static const char* kDeliver =
        "if (typeof __BRIDGE_INTERNALS__ !== 'undefined') __BRIDGE_INTERNALS__.deliver(event, payload);";
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_dict_end(&args),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// -------------------------------------------------------------- navigation

// The view stays on the page origin: other navigations are dropped, and a
// link the user follows to a URL within the opening scope goes to the
// desktop's default handler instead.
bool WindowImpl::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool inside = is_page_origin(uri) || g_strcmp0(uri, "about:blank") == 0 ||
                  g_strcmp0(uri, "about:srcdoc") == 0;
    if (inside && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return true;
    }
    bool followed = webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
    if (followed && !inside && uri) {
        if (Status opened = app_.open_url(uri); !opened)
            print_err("[KMR] Link not opened: " + opened.error().message);
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

// --------------------------------------------------------------- callbacks

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WindowImpl*>(self);
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->app_.window_closed();
}

gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<WindowImpl*>(self)->state_ = event->new_window_state;
    return FALSE;
}

gboolean WindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    static_cast<WindowImpl*>(self)->last_press_ = {event->x_root, event->y_root, event->time,
                                                   event->button};
    return FALSE;
}

gboolean WindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<WindowImpl*>(self)->on_bridge_message(value, reply);
    return TRUE;
}

gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<WindowImpl*>(self)->decide_policy(decision, type);
}

// The page's window.close() or an automation session closing its window.
void WindowImpl::on_view_close(gpointer self) { static_cast<WindowImpl*>(self)->close(); }

GtkWidget* WindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // new windows are handled in decide_policy
}

// ------------------------------------------------------------------ Window

Window::Window(std::shared_ptr<WindowImpl> impl) : label_(impl->config().label), impl_(impl) {}

namespace {
template <class F>
Status with_open(const std::weak_ptr<WindowImpl>& weak, const std::string& label, F&& f) {
    auto window = weak.lock();
    if (!window || !window->is_open()) return Error{"window " + label + " is closed"};
    f(*window);
    return ok();
}
}  // namespace

Status Window::show() { return with_open(impl_, label_, [](WindowImpl& w) { w.show(); }); }
Status Window::set_focus() { return with_open(impl_, label_, [](WindowImpl& w) { w.set_focus(); }); }

}  // namespace kmr::host
