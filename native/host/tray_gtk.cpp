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

#include <map>
#include <utility>

#include "host/bus_context_gtk.h"
#include "host/host_gtk.h"

namespace kmr::host {

namespace {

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
    void await_placement();
    void placed();
    void stop_waiting();
    static void on_item_activate(GtkMenuItem* item, gpointer self);

    AppImpl& app_;
    const TrayIconSpec spec_;
    bool placed_ = false;  // spec_.on_placed has been called
    guint placement_timer_ = 0;
    guint watcher_watch_ = 0;
    gulong connection_handler_ = 0;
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

// The icon is the application's default window icon, which the builder has
// checked.
Status TrayImpl::write_icon(const std::string& name) {
    const Icon& icon = spec_.icon;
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
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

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
    tray->await_placement();
    return tray;
}

// The icon is in place once the tray host has answered the item's
// registration; where no tray host runs (or there is no bus), the indicator
// goes to the XEmbed tray by itself, at once. A tray host that does not
// answer within the timeout is taken as having the icon.
void TrayImpl::await_placement() {
    const GSourceFunc in_place = [](gpointer self) -> gboolean {
        auto* tray = static_cast<TrayImpl*>(self);
        tray->placement_timer_ = 0;
        tray->placed();
        return G_SOURCE_REMOVE;
    };
    if (!bus_) {
        placement_timer_ = g_idle_add(in_place, this);
        return;
    }
    connection_handler_ = g_signal_connect_swapped(
        indicator_.get(), "connection-changed",
        G_CALLBACK(+[](TrayImpl* tray) { tray->placed(); }), this);
    placement_timer_ = g_timeout_add(kRegistrationTimeoutMs, in_place, this);
    watcher_watch_ = g_bus_watch_name_on_connection(
        bus_.get(), kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<TrayImpl*>(self)->placed(); },
        this, nullptr);
}

void TrayImpl::placed() {
    if (std::exchange(placed_, true)) return;
    stop_waiting();
    if (spec_.on_placed) spec_.on_placed(app_.facade());
}

// Ends each way await_placement() listens for the placement.
void TrayImpl::stop_waiting() {
    if (placement_timer_) g_source_remove(std::exchange(placement_timer_, 0));
    if (watcher_watch_) g_bus_unwatch_name(std::exchange(watcher_watch_, 0));
    if (connection_handler_) g_signal_handler_disconnect(indicator_.get(), std::exchange(connection_handler_, 0));
}

TrayImpl::~TrayImpl() {
    stop_waiting();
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
    if (tray_) return Error{"the tray icon exists already"};
    auto tray = TrayImpl::create(*this, std::move(spec));
    if (!tray) return tray.error();
    tray_ = std::move(tray).value();
    return ok();
}

}  // namespace kmr::host
