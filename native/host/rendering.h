// rendering.h: how the page is painted, chosen once at start-up from the GL
// renderer this machine offers. Plain values and pure functions, usable on
// any thread and in tests without a display, and the probe that asks EGL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kmr::host {

enum class Compositing {
    Never,          // the page is painted straight into the window
    WebKitDefault,  // WebKit composites layers on the GPU as it sees fit
};

struct RenderingChoice {
    std::optional<std::string> renderer;  // GL_RENDERER; none when there is no GL
    Compositing compositing;
    // The user asked WebKit to composite (WEBKIT_FORCE_COMPOSITING_MODE), which
    // wins over the renderer.
    bool compositing_forced;
    // Whether this WebKit lets an animation have a frame rate of its own
    // (Animation.frameRate), which the page's decorative loops ask for.
    bool animation_frame_rates;
};

// True for renderers that draw on the CPU: Mesa's llvmpipe, softpipe and
// swrast, and the other software rasterisers a desktop may offer.
bool is_software_renderer(std::string_view renderer);

// Whether the value of WebKit's WEBKIT_FORCE_COMPOSITING_MODE (null when it
// is not set) asks WebKit to composite: any value but "0", as WebKit reads it.
bool compositing_forced(const char* force_compositing_mode);

// Software GL, or no GL at all, paints without compositing: compositing the
// whole view on the CPU again for every frame of the page's animations costs
// more than painting the damaged area. A hardware renderer keeps WebKit's
// default, and so does any renderer when the user forced compositing
// (WebKit then composites). `animation_frame_rates` is passed through.
RenderingChoice choose_rendering(std::optional<std::string> renderer, bool animation_frame_rates,
                                 bool forced = false);

// The start-up line that says which renderer was found and what was chosen,
// e.g. "Rendering: llvmpipe (LLVM 15.0.6, 256 bits) draws in software, so the
// page is painted without compositing". A WebKit without per-animation frame
// rates adds that the page's loops run at the display's rate.
std::string describe(const RenderingChoice& choice);

// GL_RENDERER of an OpenGL ES context on this machine's default GPU (a
// display-less EGL context, made and dropped at once), or none when EGL or GL
// cannot be used. Any thread: the host's builder runs it on one of its own.
std::optional<std::string> probe_gl_renderer();

}  // namespace kmr::host
