// volume.cpp: clamping and the percentage text.
#include "render/volume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kmr::audio {

float clamp_volume(float volume) {
    if (std::isnan(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

std::string volume_percent(float volume) {
    const float percent = volume * 100.0f;  // in float, as sent
    if (std::isnan(percent)) return "NaN";
    if (std::isinf(percent)) return percent < 0 ? "-inf" : "inf";
    // printf rounds exact halves to even, and keeps the sign of -0.
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(percent));
    return text;
}

}  // namespace kmr::audio
