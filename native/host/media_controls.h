// media_controls.h: what the desktop's media controls show of the player and
// ask of it. Plain values; the handler runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kmr::host {

class App;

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

}  // namespace kmr::host
