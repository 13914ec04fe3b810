// rendering.cpp: the compositing choice for a GL renderer description.
#include "host/rendering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kmr::host {
namespace {

// Searches with std::search under a case-folding comparison, so `part` may sit anywhere in `text`.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
    auto same = [](char a, char b) {
        // std::tolower is undefined for negative values other than EOF, so a char with its high
        // bit set must go through unsigned char first.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), same) != text.end();
}

std::string describe_compositing(const RenderingChoice& choice) {
    // Tested first because a forced choice can come with any renderer, or none, and the later
    // branches would give the wrong reason.
    if (choice.compositing_forced)
        return "Rendering: " + choice.renderer.value_or("no GL") +
               "; WEBKIT_FORCE_COMPOSITING_MODE is set, so WebKit composites the page";
    if (!choice.renderer) return "Rendering: no GL, so the page is painted without compositing";
    // From here on the renderer is present, so dereferencing it is valid; Never then can only mean
    // a software one.
    if (choice.compositing == Compositing::Never)
        return "Rendering: " + *choice.renderer +
               " draws in software, so the page is painted without compositing";
    return "Rendering: " + *choice.renderer + " is a GPU, so WebKit composites the page";
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    static constexpr std::array<std::string_view, 6> software = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "SwiftShader",
        "Microsoft Basic Render Driver"};
    // Matches substrings because drivers add details: "llvmpipe (LLVM 15.0.6, 256 bits)" still
    // matches "llvmpipe".
    return std::any_of(software.begin(), software.end(),
                       [&](std::string_view name) { return contains_ignoring_case(renderer, name); });
}

bool compositing_forced(const char* force_compositing_mode) {
    // A variable that is set but empty also counts as forced.
    return force_compositing_mode && std::string_view(force_compositing_mode) != "0";
}

RenderingChoice choose_rendering(std::optional<std::string> renderer, bool animation_frame_rates, bool forced) {
    // An empty name counts as no GL, which describe() then reports.
    if (renderer && renderer->empty()) renderer.reset();
    // Must be worked out before `renderer` is moved into the result below.
    bool gpu = renderer && !is_software_renderer(*renderer);
    return {std::move(renderer), gpu || forced ? Compositing::WebKitDefault : Compositing::Never, forced,
            animation_frame_rates};
}

std::string describe(const RenderingChoice& choice) {
    std::string line = describe_compositing(choice);
    if (!choice.animation_frame_rates)
        line += "; this WebKit gives animations no frame rate of their own, so the page's looping "
                "animations are drawn at the display's rate";
    return line;
}

}  // namespace kmr::host
