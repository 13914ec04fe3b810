// media_controls_gtk.cpp: the desktop's media controls as an MPRIS 2 player on
// the session bus: the root and Player interfaces of mpris.xml on
// /org/mpris/MediaPlayer2, as skeletons that gdbus-codegen makes, which keep
// the properties and signal every change themselves. Main thread only: the
// skeletons are made and exported from the main context, so their calls are
// dispatched there.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/diagnostics.h"
#include "host/host_gtk.h"
#include "mpris.h"

namespace kmr::host {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kBusNamePrefix = "org.mpris.MediaPlayer2.";
// The skeletons' data under which their MediaControlsImpl is found.
constexpr const char* kOwnerKey = "kmr-media-controls";

// "/com/example/player/track/" for the desktop entry "com.example.player":
// track ids must not lie under /org/mpris.
std::string track_path_prefix(const std::string& desktop_entry) {
    std::string path = "/";
    // An object path element may hold only ASCII letters, digits and underscores, so
    // "com.example.my-player" becomes "/com/example/my_player/track/". The cast is needed because
    // std::isalnum is undefined for negative char values.
    for (char c : desktop_entry)
        path += c == '.' ? '/' : (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return path + "/track/";
}

}  // namespace

class MediaControlsImpl {
public:
    static Expected<MediaControlsPtr> create(AppImpl& app, MediaControlsSpec spec);
    MediaControlsImpl(AppImpl& app, MediaControlsSpec spec, GObjectPtr<GDBusConnection> bus);
    ~MediaControlsImpl();
    MediaControlsImpl(const MediaControlsImpl&) = delete;
    MediaControlsImpl& operator=(const MediaControlsImpl&) = delete;

    void update(const MediaStatus& status);
    // What a client asks of the player.
    void request(MediaRequest request);

private:
    Status export_objects();
    void connect_methods();
    void own_name(const std::string& name);
    void name_lost(GDBusConnection* bus);
    GVariant* metadata() const;

    // Immutable once created.
    AppImpl& app_;
    const MediaControlsSpec spec_;
    const std::string track_prefix_;
    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<KmrMediaPlayer2> root_;
    GObjectPtr<KmrMediaPlayer2Player> player_;
    // Main thread only.
    guint name_owner_ = 0;
    bool instance_name_ = false;  // the name asked for is this process's own
    // Main thread only: what the bus is shown.
    MediaStatus status_;
    unsigned track_ = 0;  // the track id's number; changes with title and artists
};

namespace {

// The Player skeleton, except that a client's Set of Volume is a request
// (the page sets the volume and reports it back, which the property then
// shows), and a Set of Rate is accepted and ignored: only the normal rate
// exists.
struct KmrPlayer {
    KmrMediaPlayer2PlayerSkeleton parent;
};
struct KmrPlayerClass {
    KmrMediaPlayer2PlayerSkeletonClass parent_class;
};
G_DEFINE_TYPE(KmrPlayer, kmr_player, KMR_TYPE_MEDIA_PLAYER2_PLAYER_SKELETON)

gboolean set_player_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                             GVariant* value, GError** error, gpointer skeleton) {
    if (g_strcmp0(name, "Volume") == 0) {
        const double volume = std::clamp(g_variant_get_double(value), 0.0, 1.0);
        if (auto* owner = static_cast<MediaControlsImpl*>(g_object_get_data(G_OBJECT(skeleton), kOwnerKey)))
            owner->request({MediaRequest::Action::SetVolume, volume});
        return TRUE;
    }
    if (g_strcmp0(name, "Rate") == 0) return TRUE;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", name);
    return FALSE;
}

GDBusInterfaceVTable* player_vtable(GDBusInterfaceSkeleton* skeleton) {
    static GDBusInterfaceVTable vtable = [skeleton] {
        GDBusInterfaceVTable own = *G_DBUS_INTERFACE_SKELETON_CLASS(kmr_player_parent_class)->get_vtable(skeleton);
        own.set_property = set_player_property;
        return own;
    }();
    return &vtable;
}

void kmr_player_class_init(KmrPlayerClass* klass) {
    G_DBUS_INTERFACE_SKELETON_CLASS(klass)->get_vtable = player_vtable;
}

void kmr_player_init(KmrPlayer*) {}

// A method that does nothing on a live stream (Next, Previous, Seek,
// SetPosition) answers at once.
template <class... Args>
gboolean done(GDBusInterfaceSkeleton*, GDBusMethodInvocation* invocation, Args..., gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

}  // namespace

// Defined here because delete needs the complete MediaControlsImpl type, which this file declares.
void MediaControlsDeleter::operator()(MediaControlsImpl* media) const { delete media; }

Expected<MediaControlsPtr> MediaControlsImpl::create(AppImpl& app, MediaControlsSpec spec) {
    auto bus = session_bus();
    if (!bus) return Error{"no session bus: " + bus.error().message};
    MediaControlsPtr media(new MediaControlsImpl(app, std::move(spec), std::move(bus).value()));
    // Objects first, so that a client that sees the name finds the player.
    if (Status exported = media->export_objects(); !exported) return exported.error();
    media->own_name(kBusNamePrefix + media->spec_.name);
    return media;
}

MediaControlsImpl::MediaControlsImpl(AppImpl& app, MediaControlsSpec spec, GObjectPtr<GDBusConnection> bus)
    : app_(app),
      spec_(std::move(spec)),
      track_prefix_(track_path_prefix(spec_.desktop_entry)),
      bus_(std::move(bus)),
      root_(kmr_media_player2_skeleton_new()),
      player_(KMR_MEDIA_PLAYER2_PLAYER(g_object_new(kmr_player_get_type(), nullptr))) {
    KmrMediaPlayer2* root = root_.get();
    kmr_media_player2_set_can_quit(root, TRUE);
    kmr_media_player2_set_can_raise(root, TRUE);
    kmr_media_player2_set_has_track_list(root, FALSE);
    kmr_media_player2_set_identity(root, spec_.identity.c_str());
    kmr_media_player2_set_desktop_entry(root, spec_.desktop_entry.c_str());
    const char* const none[] = {nullptr};
    kmr_media_player2_set_supported_uri_schemes(root, none);
    kmr_media_player2_set_supported_mime_types(root, none);
    KmrMediaPlayer2Player* player = player_.get();
    kmr_media_player2_player_set_playback_status(player, "Stopped");
    kmr_media_player2_player_set_rate(player, 1.0);
    kmr_media_player2_player_set_minimum_rate(player, 1.0);
    kmr_media_player2_player_set_maximum_rate(player, 1.0);
    kmr_media_player2_player_set_volume(player, 0.0);
    kmr_media_player2_player_set_position(player, 0);
    kmr_media_player2_player_set_metadata(player, metadata());
    kmr_media_player2_player_set_can_go_next(player, FALSE);
    kmr_media_player2_player_set_can_go_previous(player, FALSE);
    kmr_media_player2_player_set_can_seek(player, FALSE);
    kmr_media_player2_player_set_can_play(player, TRUE);
    kmr_media_player2_player_set_can_pause(player, TRUE);
    kmr_media_player2_player_set_can_control(player, TRUE);
    connect_methods();
}

MediaControlsImpl::~MediaControlsImpl() {
    if (name_owner_) g_bus_unown_name(name_owner_);
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(player_.get()));
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(root_.get()));
    g_object_set_data(G_OBJECT(root_.get()), kOwnerKey, nullptr);
    g_object_set_data(G_OBJECT(player_.get()), kOwnerKey, nullptr);
}

void MediaControlsImpl::connect_methods() {
    using Action = MediaRequest::Action;
    struct Asked {
        const char* signal;
        Action action;
    };
    static const Asked root_methods[] = {{"handle-raise", Action::Raise}, {"handle-quit", Action::Quit}};
    static const Asked player_methods[] = {{"handle-play", Action::Play},
                                           {"handle-pause", Action::Pause},
                                           {"handle-play-pause", Action::PlayPause},
                                           {"handle-stop", Action::Stop}};
    auto connect = [this](gpointer skeleton, const Asked& asked) {
        g_signal_connect_data(
            skeleton, asked.signal,
            G_CALLBACK(+[](GDBusInterfaceSkeleton* object, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<MediaControlsImpl*>(g_object_get_data(G_OBJECT(object), kOwnerKey));
                const Action action = static_cast<Action>(GPOINTER_TO_INT(data));
                g_dbus_method_invocation_return_value(invocation, nullptr);
                if (!self) return TRUE;
                // The answer goes out before the program may end on it.
                if (action == Action::Quit) g_dbus_connection_flush_sync(self->bus_.get(), nullptr, nullptr);
                self->request({action, 0.0});
                return TRUE;
            }),
            GINT_TO_POINTER(static_cast<int>(asked.action)), nullptr, GConnectFlags(0));
    };
    g_object_set_data(G_OBJECT(root_.get()), kOwnerKey, this);
    g_object_set_data(G_OBJECT(player_.get()), kOwnerKey, this);
    for (const Asked& asked : root_methods) connect(root_.get(), asked);
    for (const Asked& asked : player_methods) connect(player_.get(), asked);
    g_signal_connect(player_.get(), "handle-next", G_CALLBACK(done<>), nullptr);
    g_signal_connect(player_.get(), "handle-previous", G_CALLBACK(done<>), nullptr);
    g_signal_connect(player_.get(), "handle-seek", G_CALLBACK(done<gint64>), nullptr);
    g_signal_connect(player_.get(), "handle-set-position", G_CALLBACK((done<const char*, gint64>)), nullptr);
    g_signal_connect(player_.get(), "handle-open-uri",
                     G_CALLBACK(+[](GDBusInterfaceSkeleton*, GDBusMethodInvocation* invocation, const char*, gpointer) {
                         g_dbus_method_invocation_return_dbus_error(
                             invocation, "org.freedesktop.DBus.Error.NotSupported",
                             "this player plays its own station only");
                         return TRUE;
                     }),
                     nullptr);
}

Status MediaControlsImpl::export_objects() {
    for (GDBusInterfaceSkeleton* skeleton :
         {G_DBUS_INTERFACE_SKELETON(root_.get()), G_DBUS_INTERFACE_SKELETON(player_.get())}) {
        GError* raw = nullptr;
        if (!g_dbus_interface_skeleton_export(skeleton, bus_.get(), kObjectPath, &raw)) {
            GErrorPtr error(raw);
            return Error{std::string("cannot offer ") + g_dbus_interface_skeleton_get_info(skeleton)->name + ": " +
                         error->message};
        }
    }
    return ok();
}

// The player's name, or the instance name of this process when another
// player has it.
void MediaControlsImpl::own_name(const std::string& name) {
    name_owner_ = g_bus_own_name_on_connection(
        bus_.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        [](GDBusConnection* bus, const char*, gpointer self) { static_cast<MediaControlsImpl*>(self)->name_lost(bus); },
        this, nullptr);
}

void MediaControlsImpl::name_lost(GDBusConnection* bus) {
    if (!bus || g_dbus_connection_is_closed(bus)) return;  // the bus went away; the player runs on
    g_bus_unown_name(std::exchange(name_owner_, 0));
    if (std::exchange(instance_name_, true)) {
        print_err("[KMR] No media controls: the bus names of " + spec_.name + " are taken");
        return;
    }
    own_name(kBusNamePrefix + spec_.name + ".instance" + std::to_string(getpid()));
}

void MediaControlsImpl::update(const MediaStatus& status) {
    const bool new_track = status.title != status_.title || status.artists != status_.artists;
    if (new_track) ++track_;
    status_ = status;
    // Each setter signals its property only when the value changes.
    kmr_media_player2_player_set_playback_status(player_.get(), status_.playing ? "Playing" : "Stopped");
    kmr_media_player2_player_set_volume(player_.get(), status_.volume);
    kmr_media_player2_player_set_metadata(player_.get(), metadata());
}

GVariant* MediaControlsImpl::metadata() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    std::string track = track_prefix_ + std::to_string(track_);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(track.c_str()));
    if (!status_.title.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(status_.title.c_str()));
    if (!status_.artists.empty()) {
        GVariantBuilder artists;
        g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
        for (const auto& artist : status_.artists) g_variant_builder_add(&artists, "s", artist.c_str());
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
    }
    if (!status_.album.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(status_.album.c_str()));
    if (!spec_.art_url.empty())
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(spec_.art_url.c_str()));
    return g_variant_builder_end(&builder);
}

void MediaControlsImpl::request(MediaRequest request) {
    // Without a handler the request is dropped, though the client still gets a normal answer.
    if (spec_.on_request) spec_.on_request(app_.facade(), request);
}

// ------------------------------------------------------------------ AppImpl

Status AppImpl::create_media_controls(MediaControlsSpec spec) {
    // A second creation is refused and the first controls stay in use. media_ is set only on
    // success, so creation may be tried again after a failure.
    if (media_) return Error{"the media controls exist already"};
    auto media = MediaControlsImpl::create(*this, std::move(spec));
    if (!media) return media.error();
    media_ = std::move(media).value();
    return ok();
}

Status AppImpl::update_media_controls(const MediaStatus& status) {
    if (!media_) return Error{"there are no media controls"};
    media_->update(status);
    return ok();
}

}  // namespace kmr::host
