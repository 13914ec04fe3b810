// media_controls.cpp: the desktop's media requests, and the media controls'
// registration.
#include "media_controls.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/diagnostics.h"
#include "config/config.h"
#include "tray.h"

namespace kmr::shell {
namespace {

// nullopt for the requests done here rather than in the page.
std::optional<nlohmann::json> media_control_payload(const host::MediaRequest& request) {
    using Action = host::MediaRequest::Action;
    // Raise and Quit leave the switch with `break` and so give nullopt. There is no default case,
    // which lets a compiler warn when a new action is not handled.
    switch (request.action) {
        // The inner braces matter: a list of string-and-value pairs becomes a JSON object, while a
        // flat {"action", "play"} would become an array.
        case Action::Play: return nlohmann::json{{"action", "play"}};
        case Action::Pause: return nlohmann::json{{"action", "pause"}};
        case Action::PlayPause: return nlohmann::json{{"action", "play-pause"}};
        case Action::Stop: return nlohmann::json{{"action", "stop"}};
        case Action::SetVolume: return nlohmann::json{{"action", "volume"}, {"volume", request.volume}};
        case Action::Raise:
        case Action::Quit: break;
    }
    return std::nullopt;
}

void on_media_request(host::App& app, const host::Emitter& events, const host::MediaRequest& request) {
    using Action = host::MediaRequest::Action;
    // Handled before a payload is asked for, since these two must work without the page's help.
    if (request.action == Action::Raise) return show_main_window(app);
    if (request.action == Action::Quit) return quit_player(app);
    if (auto payload = media_control_payload(request)) events.emit(media_control_event, std::move(*payload));
}

void offer(host::App& app) {
    const host::Identity identity = config::identity();
    Status created = app.create_media_controls(host::MediaControlsSpec{
        .name = media_player_name,
        .identity = identity.product_name,
        .desktop_entry = identity.identifier,
        .art_url = config::media_art_url(),
        .on_request = [events = app.emitter()](host::App& app, const host::MediaRequest& request) {
            on_media_request(app, events, request);
        },
    });
    // A failure is only written out, so the command that led here still succeeds.
    if (!created) print_err("[KMR] No media controls: " + created.error().message);
}

}  // namespace

void MediaControls::show(host::App& app, const host::MediaStatus& status) {
    if (!offered_) {
        // Set before the attempt, so a failed offer is not repeated, nor its line written again,
        // with each later `player_state` report.
        offered_ = true;
        offer(app);
    }
    (void)app.update_media_controls(status);  // fails only when there are none
}

}  // namespace kmr::shell
