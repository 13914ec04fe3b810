// volume.h: the volume arithmetic of the audio thread: the clamp applied to
// a sink and the percentage written on the playing line. Pure functions.
#pragma once

#include <string>

namespace kmr::audio {

// 0.0 to 1.0; anything that is not a number is silence.
float clamp_volume(float volume);

// volume x 100 in 32-bit float, rounded to a whole number with exact halves
// to the even neighbour, unclamped: 0.125 gives "12", -0.2 gives "-20".
std::string volume_percent(float volume);

}  // namespace kmr::audio
