// tray_gtk.cpp: tray icons through Ayatana AppIndicator (StatusNotifierItem,
// falling back to the XEmbed tray by itself). The indicator needs its image
// as a file: it is written to a private temporary folder, removed with the
// icon. Main thread only.
//
// Limits of this backend: the indicator shows the tooltip text as its title;
// the tray host decides what a left click does (StatusNotifierItem hosts
// open the menu, since the indicator offers no Activate), so icon events are
// not reported.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "host/host_gtk.h"

namespace kmr::host {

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
    Status show_indicator(const std::string& id, const std::string& icon_name);
    static void on_item_activate(GtkMenuItem* item, gpointer self);

    AppImpl& app_;
    const TrayIconSpec spec_;
    std::string icon_dir_;   // private folder holding the icon file; removed on destruction
    std::string icon_file_;
    GtkWidget* menu_ = nullptr;  // owned (sunk reference)
    std::map<GtkWidget*, std::string> item_ids_;
    GObjectPtr<AppIndicator> indicator_;
};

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
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    if (!gdk_pixbuf_save(pixbuf.get(), icon_file_.c_str(), "png", &raw, nullptr)) {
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
// Time a new indicator gets to reach the tray host before it counts as lost;
// reaching it takes a few bus round trips.
constexpr guint kReachTimeoutMs = 2000;
constexpr int kIndicatorAttempts = 3;

// True when a StatusNotifierWatcher runs on the session bus; without one (or
// without a bus) the indicator goes straight to the XEmbed tray.
bool tray_host_present() {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        GErrorPtr error(raw);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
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

// True while the indicator holds a proxy to a running tray host.
bool reaches_tray_host(AppIndicator* indicator) {
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    return connected;
}

enum class Registration { answered, lost, timed_out };

// Runs the main loop until the tray host has answered the item's
// registration, the indicator has failed to reach the host in time, or a
// timeout, so that the icon is in place when creation returns. Page calls
// arriving meanwhile are held (AppImpl::run_or_hold).
Registration wait_for_registration(AppIndicator* indicator) {
    struct Wait {
        AppIndicator* indicator;
        bool done = false;
        Registration outcome = Registration::timed_out;
        guint reach_timer = 0;
        guint timer = 0;
    } wait{indicator};
    gulong handler = g_signal_connect(indicator, "connection-changed",
                                      G_CALLBACK(+[](AppIndicator*, gboolean, gpointer w) {
                                          auto* state = static_cast<Wait*>(w);
                                          state->done = true;
                                          state->outcome = Registration::answered;
                                      }),
                                      &wait);
    wait.reach_timer = g_timeout_add(kReachTimeoutMs,
                                     [](gpointer w) -> gboolean {
                                         auto* state = static_cast<Wait*>(w);
                                         state->reach_timer = 0;
                                         if (!reaches_tray_host(state->indicator)) {
                                             state->done = true;
                                             state->outcome = Registration::lost;
                                         }
                                         return G_SOURCE_REMOVE;
                                     },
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
    if (wait.reach_timer) g_source_remove(wait.reach_timer);
    if (wait.timer) g_source_remove(wait.timer);
    return wait.outcome;
}

}  // namespace

Status TrayImpl::show_indicator(const std::string& id, const std::string& icon_name) {
    indicator_.reset(app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir_.c_str()));
    if (!indicator_) return Error{"cannot create the tray icon"};
    app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return ok();
}

// An indicator looks up the tray host and the session bus with two separate
// asynchronous calls. When the host's lookup finishes first, the indicator
// makes no proxy to the host (GLib reports a failed G_IS_DBUS_CONNECTION
// assertion) and never registers its item; it would only try again if the
// host restarted. Such an indicator is disposed of (which unexports it from
// the bus; the library keeps a reference of its own, so unref alone would
// not) and a new one is made.
Expected<TrayPtr> TrayImpl::create(AppImpl& app, TrayIconSpec spec) {
    TrayPtr tray(new TrayImpl(app, std::move(spec)));
    const std::string& id = app.context().identity.package_name;
    std::string icon_name = id + "-tray";
    if (Status written = tray->write_icon(icon_name); !written) return written.error();
    tray->build_menu();
    const bool host = tray_host_present();
    for (int attempt = 1;; ++attempt) {
        if (Status shown = tray->show_indicator(id, icon_name); !shown) return shown.error();
        if (!host) break;
        if (wait_for_registration(tray->indicator_.get()) != Registration::lost ||
            attempt == kIndicatorAttempts)
            break;
        g_object_run_dispose(G_OBJECT(tray->indicator_.get()));
    }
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
