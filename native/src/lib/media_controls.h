// media_controls.h: the player in the desktop's media controls (media keys,
// panels, lock screen, remote-control clients). The page stays the player's
// only controller: play, pause, stop and volume requests reach it as the
// event `media-control` ({"action": "play" | "pause" | "play-pause" | "stop"},
// or {"action": "volume", "volume": 0.0 to 1.0}), which it carries out as
// its own controls do; showing the window and quitting are done here, as the
// tray does them. Main thread only, inside the host's event dispatch.
#pragma once

#include "host/app.h"

namespace kmr::shell {

inline constexpr const char* media_control_event = "media-control";
inline constexpr const char* media_player_name = "kalimora";

// The player is offered to the desktop with the page's first `player_state`
// report, so that the page, which carries out the requests, is listening
// before any client can ask. Main thread only.
class MediaControls {
public:
    // Shows what the page reports, offering the player first (once). When
    // the desktop cannot be reached (no session bus), writes one line saying
    // so to standard error, and the player runs on without them.
    void show(host::App& app, const host::MediaStatus& status);

private:
    bool offered_ = false;  // main thread only; whatever came of the offer
};

}  // namespace kmr::shell
