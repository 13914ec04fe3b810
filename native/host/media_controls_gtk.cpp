// media_controls_gtk.cpp: the desktop's media controls as an MPRIS 2 player on
// the session bus (GDBus): the root and Player interfaces on
// /org/mpris/MediaPlayer2, their properties, and PropertiesChanged for every
// change. Main thread only: the objects are registered from the main context,
// so their calls are dispatched there.
#include <dbus/dbus-shared.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "host/host_gtk.h"

namespace kmr::host {

namespace {

// Creation registers two interfaces on one object path, then claims a bus name; from then on data
// flows two ways. Outward, update() stores the new status and signals what differs, and property
// reads are answered from that same stored status. Inward, the static callbacks turn GDBus calls
// into MediaRequest values for the handler in the spec. They leave the stored status alone, so a
// request shows on the bus only once the program calls update(). AppImpl holds the one instance,
// which must be created before it is updated.
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusNamePrefix = "org.mpris.MediaPlayer2.";
// Limits how long one RequestName call may block the main thread. own_player_name() makes up to
// two such calls, so creation can wait about twice this long.
constexpr gint kBusCallTimeoutMs = 5000;

// GDBus checks incoming calls against this text before the callbacks run: undeclared names, wrong
// argument types and writes to read-only properties are refused there. set_property() relies on
// this when it reads Volume as a double without testing its type. A new member needs an entry here
// as well as a branch in the code below.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// Takes `name` on the bus unless another connection has it.
Expected<bool> request_name(GDBusConnection* bus, const std::string& name) {
    GError* raw = nullptr;
    // Without DO_NOT_QUEUE the bus would put this connection in a queue for a taken name and could
    // hand it over later, after the instance name was already chosen. With the flag, a taken name
    // is refused at once.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), guint32{DBUS_NAME_FLAG_DO_NOT_QUEUE}), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &raw);
    if (!reply) {
        // The error is owned from here, and its message is copied into the result before the
        // pointer frees it.
        GErrorPtr error(raw);
        return Error{"cannot request the bus name " + name + ": " + error->message};
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // A name held by another connection gives false, not an Error; only a failed bus call is an
    // Error.
    return result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

// The player's name, or the instance name of this process when another
// player has it.
Expected<std::string> own_player_name(GDBusConnection* bus, const std::string& name) {
    // For "kalimora" in process 4242 this tries "org.mpris.MediaPlayer2.kalimora", then
    // "org.mpris.MediaPlayer2.kalimora.instance4242". The order matters, since clients see the
    // plain name whenever it is free.
    for (const std::string& candidate :
         {kBusNamePrefix + name, kBusNamePrefix + name + ".instance" + std::to_string(getpid())}) {
        auto owned = request_name(bus, candidate);
        // A bus failure ends the search, as the second name would go over the same connection.
        if (!owned) return owned.error();
        if (*owned) return candidate;
    }
    return Error{"the bus names of " + name + " are taken"};
}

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

// Returns a floating reference, which the container or GDBus call that receives it takes over. An
// empty list still gives a valid value of type "as".
GVariant* string_list(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

}  // namespace

// Bridges one GDBus connection and the application. The connection keeps a raw pointer to this
// object as callback data, hence no copying, and the destructor has to withdraw the registrations.
class MediaControlsImpl {
public:
    static Expected<MediaControlsPtr> create(AppImpl& app, MediaControlsSpec spec);
    MediaControlsImpl(AppImpl& app, MediaControlsSpec spec, GObjectPtr<GDBusConnection> bus);
    ~MediaControlsImpl();
    MediaControlsImpl(const MediaControlsImpl&) = delete;
    MediaControlsImpl& operator=(const MediaControlsImpl&) = delete;

    void update(const MediaStatus& status);

private:
    Status register_objects();
    GVariant* property(const char* interface, const char* name) const;
    GVariant* root_property(std::string_view name) const;
    GVariant* player_property(std::string_view name) const;
    GVariant* metadata() const;
    void call(const char* method, GDBusMethodInvocation* invocation);
    bool set_property(const char* name, GVariant* value);
    void request(MediaRequest request);
    void emit_changed(const std::vector<const char*>& names) const;

    static void on_call(GDBusConnection*, const char*, const char*, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self);
    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface,
                            const char* name, GError**, gpointer self);
    static gboolean on_set(GDBusConnection*, const char*, const char*, const char* interface,
                           const char* name, GVariant* value, GError**, gpointer self);

    // Immutable once created.
    AppImpl& app_;
    const MediaControlsSpec spec_;
    // Must stay declared after spec_: members are initialized in declaration order, and this one
    // is computed from spec_.desktop_entry after the constructor's parameter has been moved from.
    const std::string track_prefix_;
    GObjectPtr<GDBusConnection> bus_;
    NodeInfoPtr node_;
    // Filled one by one in register_objects(), so that after a failure halfway the destructor
    // withdraws just what was registered.
    std::vector<guint> registrations_;
    // Main thread only: what the bus is shown.
    MediaStatus status_;
    unsigned track_ = 0;  // the track id's number; changes with title and artists
};

// Defined here because delete needs the complete MediaControlsImpl type, which this file declares.
void MediaControlsDeleter::operator()(MediaControlsImpl* media) const { delete media; }

Expected<MediaControlsPtr> MediaControlsImpl::create(AppImpl& app, MediaControlsSpec spec) {
    auto bus = session_bus();
    if (!bus) return Error{"no session bus: " + bus.error().message};
    // Owned from the start, so each early return below destroys the object and thereby unregisters
    // what it had offered. Until the first update() the bus is shown a default MediaStatus:
    // stopped, volume 0, no title.
    MediaControlsPtr media(new MediaControlsImpl(app, std::move(spec), std::move(bus).value()));
    // Objects first, so that a client that sees the name finds the player.
    if (Status registered = media->register_objects(); !registered) return registered.error();
    if (auto name = own_player_name(media->bus_.get(), media->spec_.name); !name) return name.error();
    return media;
}

MediaControlsImpl::MediaControlsImpl(AppImpl& app, MediaControlsSpec spec,
                                     GObjectPtr<GDBusConnection> bus)
    : app_(app),
      spec_(std::move(spec)),
      track_prefix_(track_path_prefix(spec_.desktop_entry)),
      bus_(std::move(bus)) {}

MediaControlsImpl::~MediaControlsImpl() {
    // Pending calls must not reach a destroyed object through the callback pointer. bus_ is still
    // alive here, since members are destroyed after this body.
    for (guint id : registrations_) g_dbus_connection_unregister_object(bus_.get(), id);
}

Status MediaControlsImpl::register_objects() {
    GError* raw = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
    if (!node_) {
        GErrorPtr error(raw);
        return Error{std::string("bad media player interface: ") + error->message};
    }
    static const GDBusInterfaceVTable vtable = {on_call, on_get, on_set, {}};
    for (const char* interface : {kRootInterface, kPlayerInterface}) {
        // `this` goes in as callback data with no free function, so the connection does not own
        // the object. An id of 0 means failure; real ids are greater.
        guint id = g_dbus_connection_register_object(
            bus_.get(), kObjectPath, g_dbus_node_info_lookup_interface(node_.get(), interface),
            &vtable, this, nullptr, &raw);
        if (id == 0) {
            GErrorPtr error(raw);
            return Error{std::string("cannot offer ") + interface + ": " + error->message};
        }
        registrations_.push_back(id);
    }
    return ok();
}

// Compares field by field to signal only what changed; an equal status sends nothing. The names
// collected are string literals, so their pointers stay valid.
void MediaControlsImpl::update(const MediaStatus& status) {
    std::vector<const char*> changed;
    if (status.playing != status_.playing) changed.push_back("PlaybackStatus");
    if (status.volume != status_.volume) changed.push_back("Volume");
    // Album is left out on purpose of the test: a change of album alone sends Metadata again under
    // the same track id, while going from title "A" to "B" raises track_ from, say, 3 to 4 and
    // clients see a new track.
    bool new_track = status.title != status_.title || status.artists != status_.artists;
    if (new_track || status.album != status_.album) changed.push_back("Metadata");
    if (new_track) ++track_;
    // Must come before emit_changed(), which reads the values back through player_property();
    // otherwise the signal would carry the old ones.
    status_ = status;
    if (!changed.empty()) emit_changed(changed);
}

// Each name must be one that player_property() knows, because a null value cannot go into the
// dictionary. The signal names the Player interface only; the root properties come from the
// constant spec and do not change.
void MediaControlsImpl::emit_changed(const std::vector<const char*>& names) const {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : names)
        g_variant_builder_add(&values, "{sv}", name, player_property(name));
    // The null destination broadcasts to every interested client. The final null in the tuple is
    // an empty list of invalidated properties: the new values are all sent along, so clients need
    // not ask for them.
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayerInterface, &values, nullptr),
                                  nullptr);
}

GVariant* MediaControlsImpl::property(const char* interface, const char* name) const {
    // Two interfaces are registered, so whatever is not the root one is the Player one.
    return g_strcmp0(interface, kRootInterface) == 0 ? root_property(name) : player_property(name);
}

GVariant* MediaControlsImpl::root_property(std::string_view name) const {
    if (name == "CanQuit" || name == "CanRaise") return g_variant_new_boolean(TRUE);
    if (name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "Identity") return g_variant_new_string(spec_.identity.c_str());
    if (name == "DesktopEntry") return g_variant_new_string(spec_.desktop_entry.c_str());
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return string_list({});
    return nullptr;
}

GVariant* MediaControlsImpl::player_property(std::string_view name) const {
    // There are two states only: a paused stream is shown as "Stopped", not "Paused".
    if (name == "PlaybackStatus") return g_variant_new_string(status_.playing ? "Playing" : "Stopped");
    // Equal minimum and maximum tell clients that the rate cannot be varied, which matches
    // set_property() ignoring a new Rate.
    if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate")
        return g_variant_new_double(1.0);
    if (name == "Metadata") return metadata();
    if (name == "Volume") return g_variant_new_double(status_.volume);
    if (name == "Position") return g_variant_new_int64(0);
    if (name == "CanGoNext" || name == "CanGoPrevious" || name == "CanSeek")
        return g_variant_new_boolean(FALSE);
    if (name == "CanPlay" || name == "CanPause" || name == "CanControl")
        return g_variant_new_boolean(TRUE);
    return nullptr;
}

GVariant* MediaControlsImpl::metadata() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // With the prefix "/com/example/player/track/" and track_ at 3 the id is
    // "/com/example/player/track/3". It is sent even when nothing else is known; the empty fields
    // below are left out instead of being sent as empty strings.
    std::string track = track_prefix_ + std::to_string(track_);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(track.c_str()));
    if (!status_.title.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(status_.title.c_str()));
    if (!status_.artists.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", string_list(status_.artists));
    if (!status_.album.empty())
        g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(status_.album.c_str()));
    if (!spec_.art_url.empty())
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(spec_.art_url.c_str()));
    return g_variant_builder_end(&builder);
}

// Method names are unique across the two interfaces.
void MediaControlsImpl::call(const char* method, GDBusMethodInvocation* invocation) {
    using Action = MediaRequest::Action;
    static const std::pair<const char*, Action> kActions[] = {
        {"Raise", Action::Raise}, {"Quit", Action::Quit},          {"Play", Action::Play},
        {"Pause", Action::Pause}, {"PlayPause", Action::PlayPause}, {"Stop", Action::Stop},
    };
    // Handled before the general answer, because an invocation may be answered once only and this
    // one gets an error.
    if (g_strcmp0(method, "OpenUri") == 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "this player plays its own station only");
        return;
    }
    // Next, Previous, Seek and SetPosition do nothing on a live stream.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Next, Previous, Seek and SetPosition are not in the table, so they end here with their empty
    // answer already given.
    auto found = std::find_if(std::begin(kActions), std::end(kActions),
                              [&](const auto& entry) { return g_strcmp0(entry.first, method) == 0; });
    if (found == std::end(kActions)) return;
    // The answer goes out before the program may end on it.
    if (found->second == Action::Quit) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    request({found->second, 0.0});
}

bool MediaControlsImpl::set_property(const char* name, GVariant* value) {
    if (g_strcmp0(name, "Volume") == 0) {
        // Out-of-range values are limited, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
        // status_.volume keeps its old value until the program reports the new one through
        // update().
        request({MediaRequest::Action::SetVolume, std::clamp(g_variant_get_double(value), 0.0, 1.0)});
        return true;
    }
    return g_strcmp0(name, "Rate") == 0;  // only the normal rate exists; a new one is ignored
}

void MediaControlsImpl::request(MediaRequest request) {
    // Without a handler the request is dropped, though the client still gets a normal answer.
    if (spec_.on_request) spec_.on_request(app_.facade(), request);
}

void MediaControlsImpl::on_call(GDBusConnection*, const char*, const char*, const char*,
                                const char* method, GVariant*, GDBusMethodInvocation* invocation,
                                gpointer self) {
    static_cast<MediaControlsImpl*>(self)->call(method, invocation);
}

GVariant* MediaControlsImpl::on_get(GDBusConnection*, const char*, const char*, const char* interface,
                                    const char* name, GError**, gpointer self) {
    return static_cast<MediaControlsImpl*>(self)->property(interface, name);
}

gboolean MediaControlsImpl::on_set(GDBusConnection*, const char*, const char*, const char* interface,
                                   const char* name, GVariant* value, GError** error, gpointer self) {
    auto* media = static_cast<MediaControlsImpl*>(self);
    // TRUE makes GDBus answer the client with success; on FALSE the error set below is sent
    // instead.
    if (g_strcmp0(interface, kPlayerInterface) == 0 && media->set_property(name, value)) return TRUE;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", name);
    return FALSE;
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
