// tray_gtk.cpp: tray icons through Ayatana AppIndicator (StatusNotifierItem,
// falling back to the XEmbed tray by itself). The indicator needs its image
// as a file: it is written to a private temporary folder, removed with the
// icon. Main thread only.
//
// Limits of this backend: the indicator shows the tooltip text as its title;
// the tray host decides what a left click does (StatusNotifierItem hosts
// open the menu, since the indicator offers no Activate), so icon events are
// not reported. On a Wayland display without a StatusNotifierWatcher there is
// no tray at all: the XEmbed tray exists only on X11.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <map>

#include "host/host_gtk.h"

namespace kmr::host {

namespace {

// The main context an indicator's bus traffic runs in, dispatched from the
// main loop. An indicator looks up the tray host (g_bus_watch_name) and the
// session bus (g_bus_get) with two separate asynchronous calls, and uses the
// bus as soon as the host's lookup answers; if that answer comes before the
// bus, it never makes its proxy to the host (GLib reports a failed
// G_IS_DBUS_CONNECTION assertion) and never registers its item. Made in a
// context of its own, the indicator's two calls complete into it, and the
// context is dispatched only once both have: the host's lookup then goes out
// in the same dispatch that hands the indicator its bus. Main thread only.
class BusContext {
public:
    BusContext() : context_(g_main_context_new()) { g_main_context_acquire(context_); }
    ~BusContext() {
        if (forward_) {
            g_source_destroy(forward_);
            g_source_unref(forward_);
        }
        g_main_context_release(context_);
        g_main_context_unref(context_);
    }
    BusContext(const BusContext&) = delete;
    BusContext& operator=(const BusContext&) = delete;

    // Runs `make` with this context as the thread default, then waits
    // (without dispatching anything) until the bus lookups it started have
    // completed, and from then on dispatches this context from the main loop.
    template <class Make>
    auto make(Make make, int lookups) {
        g_main_context_push_thread_default(context_);
        auto made = make();
        g_main_context_pop_thread_default(context_);
        await_completions(static_cast<guint>(lookups));
        forward_to_main_loop();
        return made;
    }

private:
    static constexpr gint64 kLookupTimeoutUs = 2 * G_USEC_PER_SEC;

    // Each completion is a source attached to this (fresh) context, and its
    // sources are numbered from 1 in attachment order. That numbering is
    // GLib's own and not documented, but nothing more public tells that the
    // lookups are in: they complete from GLib's thread pool in either order,
    // a context offers no count of its sources, and the indicator shows
    // nothing when its bus arrives. If the numbering ever differs, this
    // waits out the timeout and the tray host may answer first again.
    void await_completions(guint count) const {
        const gint64 deadline = g_get_monotonic_time() + kLookupTimeoutUs;
        while (!g_main_context_find_source_by_id(context_, count) &&
               g_get_monotonic_time() < deadline)
            g_usleep(1000);
    }

    // Sources attached from other threads (the bus worker's replies) wake
    // this context, which the main thread owns; its wake-up descriptor is
    // polled by a source in the main loop that dispatches the context.
    void forward_to_main_loop() {
        gint priority = 0;
        gint timeout = 0;
        GPollFD fds[4] = {};
        g_main_context_prepare(context_, &priority);
        const gint count = g_main_context_query(context_, priority, &timeout, fds, 4);
        for (GPollFD& fd : fds) fd.revents = 0;
        g_main_context_check(context_, priority, fds, std::min(count, 4));
        static GSourceFuncs funcs = {nullptr, nullptr,
                                     [](GSource* source, GSourceFunc, gpointer context) -> gboolean {
                                         g_source_set_ready_time(source, -1);
                                         auto* inner = static_cast<GMainContext*>(context);
                                         g_main_context_push_thread_default(inner);
                                         while (g_main_context_iteration(inner, FALSE)) {
                                         }
                                         g_main_context_pop_thread_default(inner);
                                         return G_SOURCE_CONTINUE;
                                     },
                                     nullptr, nullptr, nullptr};
        forward_ = g_source_new(&funcs, sizeof(GSource));
        for (gint i = 0; i < std::min(count, 4); ++i)
            g_source_add_unix_fd(forward_, fds[i].fd, static_cast<GIOCondition>(fds[i].events));
        g_source_set_callback(forward_, nullptr, context_, nullptr);
        g_source_attach(forward_, nullptr);
        // Whatever completed before the source existed is dispatched now.
        g_source_set_ready_time(forward_, 0);
    }

    GMainContext* context_;
    GSource* forward_ = nullptr;
};

// An indicator that falls back to the XEmbed tray only on an X11 display.
// Without a StatusNotifierWatcher the library makes a GtkStatusIcon; on any
// other display GTK has no tray widget behind it, and the first image the
// library sets on it hands that missing widget to gtk_widget_get_scale_factor
// (a GTK critical). There the indicator makes no status icon and waits for a
// watcher to appear.
struct KmrIndicator {
    AppIndicator parent;
};
struct KmrIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(KmrIndicator, kmr_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* fallback_on_x11_only(AppIndicator* indicator) {
    if (!display_is_x11()) return nullptr;
    return APP_INDICATOR_CLASS(kmr_indicator_parent_class)->fallback(indicator);
}

void unfallback_if_made(AppIndicator* indicator, GtkStatusIcon* status_icon) {
    if (status_icon) APP_INDICATOR_CLASS(kmr_indicator_parent_class)->unfallback(indicator, status_icon);
}

void kmr_indicator_class_init(KmrIndicatorClass* klass) {
    klass->parent_class.fallback = fallback_on_x11_only;
    klass->parent_class.unfallback = unfallback_if_made;
}

void kmr_indicator_init(KmrIndicator*) {}

// What app_indicator_new_with_path makes, as a KmrIndicator.
AppIndicator* new_indicator(const std::string& id, const std::string& icon_name,
                            const std::string& icon_dir) {
    return APP_INDICATOR(g_object_new(kmr_indicator_get_type(), "id", id.c_str(), "category",
                                      "ApplicationStatus", "icon-name", icon_name.c_str(),
                                      "icon-theme-path", icon_dir.c_str(), nullptr));
}

}  // namespace

class TrayImpl {
public:
    static Expected<TrayPtr> create(AppImpl& app, TrayIconSpec spec);
    ~TrayImpl();
    TrayImpl(const TrayImpl&) = delete;
    TrayImpl& operator=(const TrayImpl&) = delete;

private:
    TrayImpl(AppImpl& app, TrayIconSpec spec) : app_(app), spec_(std::move(spec)) {}
    Status write_icon(const std::string& name);
    void build_menu();
    static void on_item_activate(GtkMenuItem* item, gpointer self);

    AppImpl& app_;
    const TrayIconSpec spec_;
    std::string icon_dir_;   // private folder holding the icon file; removed on destruction
    std::string icon_file_;
    GtkWidget* menu_ = nullptr;  // owned (sunk reference)
    std::map<GtkWidget*, std::string> item_ids_;
    // The session bus, held while the indicator lives (null without one).
    GObjectPtr<GDBusConnection> bus_;
    BusContext bus_context_;  // outlives the indicator, whose bus traffic it carries
    GObjectPtr<AppIndicator> indicator_;
};

namespace {

// The smallest image of the icon set with at least `pixels` pixels a side,
// or none.
const IconSetImage* image_with_pixels(const std::vector<IconSetImage>& set, int pixels) {
    const IconSetImage* best = nullptr;
    for (const auto& image : set)
        if (image.pixels() >= pixels && (!best || image.pixels() < best->pixels())) best = &image;
    return best;
}

// Device pixels per logical pixel of the screen (GDK_SCALE on X11).
int screen_scale() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

}  // namespace

Status TrayImpl::write_icon(const std::string& name) {
    const Icon& icon = spec_.icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
        return Error{"tray icon image is not RGBA of its size"};
    GError* raw = nullptr;
    char* dir = g_dir_make_tmp("kalimora-tray-XXXXXX", &raw);
    if (!dir) {
        GErrorPtr error(raw);
        return Error{std::string("cannot create the tray icon folder: ") + error->message};
    }
    icon_dir_ = GCharPtr(dir).get();
    icon_file_ = icon_dir_ + "/" + name + ".png";
    const int scale = screen_scale();
    const IconSetImage* scaled =
        scale > 1 ? image_with_pixels(app_.context().icon_set, icon.width * scale) : nullptr;
    bool written = false;
    if (scaled) {
        written = g_file_set_contents(icon_file_.c_str(), reinterpret_cast<const char*>(scaled->png.data()),
                                      static_cast<gssize>(scaled->png.size()), &raw);
    } else {
        written = gdk_pixbuf_save(pixbuf_from_icon(icon).get(), icon_file_.c_str(), "png", &raw, nullptr);
    }
    if (!written) {
        GErrorPtr error(raw);
        return Error{std::string("cannot write the tray icon: ") + error->message};
    }
    return ok();
}

void TrayImpl::build_menu() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        item_ids_[widget] = item.id;
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);
}

namespace {

constexpr guint kRegistrationTimeoutMs = 5000;
// True when a StatusNotifierWatcher runs on the session bus; without one (or
// without a bus) the indicator goes straight to the XEmbed tray.
bool tray_host_present(GDBusConnection* bus) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    if (!reply) {
        GErrorPtr error(raw);
        return false;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present;
}

// Runs the main loop until the tray host has answered the item's
// registration (or a timeout), so that the icon is in place when creation
// returns. Page calls arriving meanwhile are held (AppImpl::run_or_hold).
void wait_for_registration(AppIndicator* indicator, GDBusConnection* bus) {
    if (!bus || !tray_host_present(bus)) return;
    struct Wait {
        bool done = false;
        guint timer = 0;
    } wait;
    gulong handler = g_signal_connect(indicator, "connection-changed",
                                      G_CALLBACK(+[](AppIndicator*, gboolean, gpointer w) {
                                          static_cast<Wait*>(w)->done = true;
                                      }),
                                      &wait);
    wait.timer = g_timeout_add(kRegistrationTimeoutMs,
                               [](gpointer w) -> gboolean {
                                   auto* state = static_cast<Wait*>(w);
                                   state->done = true;
                                   state->timer = 0;
                                   return G_SOURCE_REMOVE;
                               },
                               &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    g_signal_handler_disconnect(indicator, handler);
    if (wait.timer) g_source_remove(wait.timer);
}

// The indicator's two bus lookups (the tray host's name and the bus).
constexpr int kIndicatorBusLookups = 2;

}  // namespace

Expected<TrayPtr> TrayImpl::create(AppImpl& app, TrayIconSpec spec) {
    TrayPtr tray(new TrayImpl(app, std::move(spec)));
    const std::string& id = app.context().identity.package_name;
    std::string icon_name = id + "-tray";
    if (Status written = tray->write_icon(icon_name); !written) return written.error();
    tray->build_menu();
    // Taken first, so that the indicator's own lookups get this connection.
    if (auto bus = session_bus()) tray->bus_ = std::move(bus).value();
    tray->indicator_.reset(tray->bus_context_.make(
        [&] { return new_indicator(id, icon_name, tray->icon_dir_); },
        kIndicatorBusLookups));
    if (!tray->indicator_) return Error{"cannot create the tray icon"};
    app_indicator_set_title(tray->indicator_.get(), tray->spec_.tooltip.c_str());
    app_indicator_set_menu(tray->indicator_.get(), GTK_MENU(tray->menu_));
    app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    wait_for_registration(tray->indicator_.get(), tray->bus_.get());
    return tray;
}

TrayImpl::~TrayImpl() {
    indicator_.reset();
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    if (!icon_file_.empty()) g_remove(icon_file_.c_str());
    if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
}

void TrayDeleter::operator()(TrayImpl* tray) const { delete tray; }

void TrayImpl::on_item_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<TrayImpl*>(self);
    auto it = tray->item_ids_.find(GTK_WIDGET(item));
    if (it != tray->item_ids_.end() && tray->spec_.on_menu_event)
        tray->spec_.on_menu_event(tray->app_.facade(), it->second);
}

Status AppImpl::create_tray_icon(TrayIconSpec spec) {
    auto tray = TrayImpl::create(*this, std::move(spec));
    if (!tray) return tray.error();
    trays_.push_back(std::move(tray).value());
    return ok();
}

}  // namespace kmr::host
