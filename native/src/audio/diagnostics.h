// diagnostics.h: the engine's names for the native side's diagnostic lines
// (common/diagnostics.h).
#pragma once

#include "common/diagnostics.h"

namespace kmr::audio {

using kmr::print_err;
using kmr::print_out;

}  // namespace kmr::audio
