// host_gtk.cpp: the Linux application: builder, web context with the page
// scheme, automation, event loop, exit and event delivery. Main thread unless
// noted.
#include "host/host_gtk.h"

#include <cstdlib>

#include "host/bridge_protocol.h"
#include "host/process_tuning.h"

namespace kmr::host {

// Builds the GTK and WebKit application and runs it from start-up to exit. Builder::build checks
// the context and moves it into an AppImpl, to which the App facade forwards its calls. run()
// creates the one window, calls the setup hook, then enters the GLib loop; phase_ records how far
// that has come and decides what an exit request or a closing window does. Pages are answered from
// the page store through the scheme handler, page calls go to the registered command handler, and
// emitted events cross from other threads as idle callbacks on the main loop.
bool is_page_origin(const char* uri) {
    if (!uri) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (!g_uri_split(uri, G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, nullptr, nullptr, nullptr,
                     nullptr, nullptr))
        return false;
    // Both strings were allocated by g_uri_split; the owners free them on return.
    GCharPtr scheme_owner(scheme), host_owner(host);
    return scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 &&
           g_ascii_strcasecmp(host, kPageHost) == 0;
}

// The row stride is width * 4, so a 32x32 icon has rows of 128 bytes and must hold 4096 bytes.
// Nothing here checks that; build() does so for the default window icon.
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    // The pixbuf holds its own reference to the bytes, which g_bytes_new copied from the icon, so
    // the icon may go away first.
    g_bytes_unref(bytes);
    return pixbuf;
}

namespace {

// An event on its way from any thread to the main thread.
struct PendingEvent {
    // Weak, so that a queued event does not count as an owner: once the application is gone,
    // lock() yields nothing and the event is dropped.
    std::weak_ptr<AppImpl*> app;
    std::string event;
    Json payload;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

// ------------------------------------------------------------------ AppImpl

AppImpl::AppImpl(Context context, AppParts parts, std::future<std::optional<std::string>> gl_renderer,
                 PageServer pages, Permissions permissions)
    : context_(std::move(context)),
      parts_(std::move(parts)),
      pages_(std::move(pages)),
      permissions_(std::move(permissions)),
      bridge_token_(make_bridge_token()),
      bridge_script_(host::bridge_script(kOrigin, bridge_token_)),
      loop_(g_main_loop_new(nullptr, FALSE), g_main_loop_unref),
      alive_(std::make_shared<AppImpl*>(this)),
      gl_renderer_(std::move(gl_renderer)) {
    // The context gets `this` as plain user data, so this object must outlive any page request the
    // context can still make.
    web_context_.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, on_scheme_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_.get());
    // Lets requests made in CORS mode, such as module scripts and fetch(), address this scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (parts_.automation) {
        webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
        g_signal_connect(web_context_.get(), "automation-started",
                         G_CALLBACK(on_automation_started), this);
    }
    if (context_.default_icon) gtk_window_set_default_icon(pixbuf_from_icon(*context_.default_icon).get());
    for (const auto& emitter : parts_.emitters) attach_emitter(emitter);
}

// Works both for the emitters collected by the Builder and for those made later by App::emitter().
// The core is kept in attached_ so that the destructor can detach it.
void AppImpl::attach_emitter(std::shared_ptr<EmitterCore> emitter) {
    std::weak_ptr<AppImpl*> alive = alive_;
    emitter->attach([alive](std::string event, Json payload) {  // any thread
        // Owned by the idle source: its destroy notification deletes the event whether the
        // callback ran or the source was removed first.
        auto* pending = new PendingEvent{alive, std::move(event), std::move(payload)};
        // One fixed priority for every event keeps them in the order posted, as GLib dispatches
        // sources of equal priority in the order they were added. G_PRIORITY_DEFAULT also puts
        // them ahead of GTK's redraws.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {  // main thread
                auto* p = static_cast<PendingEvent*>(data);
                if (auto app = p->app.lock())
                    if (auto& window = (*app)->window_; window && window->is_open())
                        window->deliver_event(p->event, p->payload);
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<PendingEvent*>(data); });
    });
    attached_.push_back(std::move(emitter));
}

// Emitters are detached first, so no new events are posted during teardown. The window is reset
// here, not left to member destruction, because it refers back to this object, and members
// declared after window_, such as phase_, would by then be gone.
AppImpl::~AppImpl() {
    for (const auto& emitter : attached_) emitter->detach();
    media_.reset();
    tray_.reset();
    window_.reset();
}

WebKitWebContext* AppImpl::web_context() const { return web_context_.get(); }

WebKitFeaturePtr webkit_feature(std::string_view identifier) {
    std::unique_ptr<WebKitFeatureList, decltype(&webkit_feature_list_unref)> features(
        webkit_settings_get_all_features(), &webkit_feature_list_unref);
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        // The list only lends its features, so the match is referenced before the list is freed on
        // return.
        if (identifier == webkit_feature_get_identifier(feature))
            return WebKitFeaturePtr(webkit_feature_ref(feature));
    }
    return nullptr;
}

const RenderingChoice& AppImpl::rendering() const {
    // A future's get() may be called once only, hence the cached choice. The first call blocks
    // until the probe thread has finished; the environment variable is also read only then.
    if (!rendering_)
        rendering_ = choose_rendering(gl_renderer_.get(), animation_frame_rates_ != nullptr,
                                      compositing_forced(std::getenv("WEBKIT_FORCE_COMPOSITING_MODE")));
    return *rendering_;
}

// The setup hook runs with the window in place; page calls that arrive
// meanwhile wait in the event queue, since both run on this thread.
Expected<int> AppImpl::run() {
    // A second call creates nothing and returns the status already recorded.
    if (phase_ != Phase::Built) return exit_status_;
    window_ = std::make_shared<WindowImpl>(*this, context_.windows.front());
    phase_ = Phase::SettingUp;
    if (parts_.setup) {
        // After a failed setup the window stays in place until this object is destroyed; the
        // hook's error is returned even if the hook had also asked for an exit.
        if (Status status = parts_.setup(*facade_); !status) {
            phase_ = Phase::Ended;
            return status.error();
        }
    }
    // When the hook requested an exit or the window closed meanwhile, the phase is already Ending
    // and the loop is skipped: request_exit(3) inside the hook makes run() return 3.
    if (phase_ == Phase::SettingUp) {
        phase_ = Phase::Running;
        g_main_loop_run(loop_.get());
    }
    phase_ = Phase::Ended;
    return exit_status_;
}

void AppImpl::end_with(int status) {
    // Quitting a loop that has not started has no lasting effect, since g_main_loop_run marks it
    // as running again. During setup the phase change alone therefore carries the request to
    // run().
    const bool looping = phase_ == Phase::Running;
    phase_ = Phase::Ending;
    exit_status_ = status;
    if (looping) g_main_loop_quit(loop_.get());
}

Status AppImpl::request_exit(int status) {
    switch (phase_) {
        case Phase::Built:
        case Phase::Ended: return Error{"the event loop is not running"};
        case Phase::SettingUp:
        case Phase::Running: end_with(status); return ok();
        case Phase::Ending: return ok();  // the first request's status holds
    }
    return ok();
}

void AppImpl::window_closed() {
    // In the Ending phase the status already asked for stays: request_exit(3) followed by the
    // window closing still gives 3. In Ended, as during destruction, there is no loop left to end.
    if (phase_ == Phase::SettingUp || phase_ == Phase::Running) end_with(0);
}

// Start-up is over once the first page has loaded: what it freed goes back
// to the system after the paints already queued.
void AppImpl::page_loaded() {
    // Later loads, such as a reload, stop here.
    if (std::exchange(start_up_memory_returned_, true)) return;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            return_start_up_memory();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

// Gives null before run() has created the window, after it has closed, and for any other label.
std::shared_ptr<WindowImpl> AppImpl::find_window(std::string_view label) const {
    if (window_ && window_->is_open() && window_->config().label == label) return window_;
    return nullptr;
}

Expected<GObjectPtr<GDBusConnection>> session_bus() {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        GErrorPtr error(raw);
        return Error{error->message};
    }
    // The connection is shared, so this setting holds for every user of the session bus in the
    // process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

Status AppImpl::open_url(const std::string& url) const {
    if (!parts_.url_opener) return Error{"no URL opener is registered"};
    // Checked before the desktop is involved; a refused URL returns the permission's own error.
    if (Status allowed = permissions_.check_url(url); !allowed) return allowed;
    GError* raw = nullptr;
    // Environment changes made on the launch context apply to the launched program, not to this
    // process.
    GObjectPtr<GAppLaunchContext> launch(
        G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gdk_display_get_default())));
    // The program the desktop opens gets the allocator as the user had it.
    if (const auto& tunables = started_tunables())
        g_app_launch_context_setenv(launch.get(), "GLIBC_TUNABLES", tunables->c_str());
    else
        g_app_launch_context_unsetenv(launch.get(), "GLIBC_TUNABLES");
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &raw)) {
        GErrorPtr error(raw);
        return Error{"cannot open " + url + ": " + error->message};
    }
    return ok();
}

void AppImpl::dispatch_command(const std::string& name, const Json& args, Responder responder) {
    if (!parts_.on_command) return responder.no_such_command();
    parts_.on_command(*facade_, name, args, std::move(responder));
}

// Serves kalimora://app/<key> from the page store. The path stays
// percent-encoded, so "%2e%2e" or "%00" are keys like any other and match
// nothing; there is no file system behind it.
void AppImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<AppImpl*>(self)->serve(request);
}

// Each path through here finishes the request exactly once, with a response or a not-found error.
void AppImpl::serve(WebKitURISchemeRequest* request) const {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    char* host = nullptr;
    char* path = nullptr;
    if (!g_uri_split(uri, G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, nullptr, &path, nullptr,
                     nullptr, nullptr))
        return finish_not_found(request, "malformed page URL");
    GCharPtr host_owner(host), path_owner(path);
    if (!host || g_ascii_strcasecmp(host, kPageHost) != 0)
        return finish_not_found(request, std::string("unknown page host: ") + (host ? host : ""));
    auto page = pages_.serve(path ? path : "");
    if (!page) return finish_not_found(request, page.error().message);

    auto& body = page->body;
    // Copies the body, because `page` ends with this call while WebKit may read the stream later.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), page->media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->media_type.c_str());
    // The policy travels as a response header, and only for pages to which the page server gives
    // one.
    if (page->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    page->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A WebDriver session drives the window while it is open.
void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    auto* app = static_cast<AppImpl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// Hands the session the view of the existing window instead of creating one, or null when no
// window is open.
WebKitWebView* AppImpl::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    const auto& window = static_cast<AppImpl*>(self)->window_;
    return window && window->is_open() ? window->view() : nullptr;
}

// --------------------------------------------------------------------- App

App::App(std::unique_ptr<AppImpl> impl) : impl_(std::move(impl)) { impl_->set_facade(this); }
// Defined here because host.h only declares AppImpl, and destroying the unique_ptr needs the
// complete type.
App::~App() = default;

Expected<int> App::run() { return impl_->run(); }
Status App::request_exit(int status) { return impl_->request_exit(status); }

std::optional<Window> App::window(std::string_view label) {
    auto window = impl_->find_window(label);
    if (!window) return std::nullopt;
    return Window(std::move(window));
}

std::optional<Icon> App::default_window_icon() const { return impl_->context().default_icon; }

bool App::keeps_windows_above() const { return !display_is_wayland(); }

const RenderingChoice& App::rendering() const { return impl_->rendering(); }

Status App::create_tray_icon(TrayIconSpec spec) { return impl_->create_tray_icon(std::move(spec)); }

Status App::create_media_controls(MediaControlsSpec spec) {
    return impl_->create_media_controls(std::move(spec));
}

Status App::update_media_controls(const MediaStatus& status) {
    return impl_->update_media_controls(status);
}

// Each call makes a separate channel. It may outlive the application, whose destructor detaches
// it.
Emitter App::emitter() const {
    Emitter emitter;
    impl_->attach_emitter(emitter.core_);
    return emitter;
}

// ------------------------------------------------------------------ Builder

struct Builder::Parts {
    // Moved as a whole into AppImpl by build(), where it is const.
    AppParts app;
    // Probing the GL renderer loads and starts the GL driver, which takes a
    // tenth of a second or more: it runs beside the rest of the start-up.
    std::future<std::optional<std::string>> gl_renderer = std::async(std::launch::async, probe_gl_renderer);
};

// Creating Parts already starts the probe thread, so the time until rendering() is first asked for
// is used.
Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// A builder dropped without a successful build waits here for the probe, as the future of
// std::async blocks in its destructor until the task is done.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Like the other setters, needs parts_, which is empty once build() has succeeded or the builder
// was moved from.
Builder& Builder::register_url_opener() {
    parts_->app.url_opener = true;
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    parts_->app.setup = std::move(hook);
    return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
    parts_->app.on_command = std::move(handler);
    return *this;
}
Builder& Builder::attach_emitter(const Emitter& emitter) {
    parts_->app.emitters.push_back(emitter.core_);
    return *this;
}
Builder& Builder::automation(bool enabled) {
    parts_->app.automation = enabled;
    return *this;
}

// The checks run before anything is moved out, so after an error the builder keeps its parts and
// build() can be called again.
Expected<std::unique_ptr<App>> Builder::build(Context context) {
    if (!parts_) return Error{"the builder was already used"};
    // The program name becomes the X11 window class and Wayland app id, which
    // the desktop entry matches with StartupWMClass.
    g_set_prgname(context.identity.identifier.c_str());
    // Takes effect only if called before GTK opens the display on the next line.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
    auto permissions = Permissions::create(context.grants, context.opening_scope);
    if (!permissions) return permissions.error();
    PageServer pages(context.pages, context.policy);
    if (context.windows.size() != 1)
        return Error{"the configuration lists " + std::to_string(context.windows.size()) +
                     " windows; the application has one"};
    const WindowConfig& window = context.windows.front();
    if (!window.create_at_startup) return Error{"window " + window.label + " is not created at start-up"};
    // Page keys start with a slash and entry_page does not: "index.html" is looked up as
    // "/index.html", the path that serve() later receives.
    if (!pages.has("/" + window.entry_page))
        return Error{"entry page " + window.entry_page + " of window " + window.label +
                     " is not among the page files"};
    if (context.default_icon) {
        const Icon& icon = *context.default_icon;
        // The sign is checked first, since a negative width would turn into a huge size_t. The
        // cast makes the product size_t arithmetic, so it does not overflow int; 32x32 requires
        // 4096 bytes.
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
            return Error{"the default window icon is not RGBA of its size"};
    }
    auto parts = std::move(parts_);
    // `window` and `permissions` must not be used after this: one refers into the moved context,
    // the other has given up its value.
    auto impl = std::make_unique<AppImpl>(std::move(context), std::move(parts->app), std::move(parts->gl_renderer), std::move(pages),
                                          std::move(permissions).value());
    // App's constructor sets the facade pointer that run() and dispatch_command() dereference, so
    // an AppImpl must not run without its App.
    return std::make_unique<App>(std::move(impl));
}

}  // namespace kmr::host
