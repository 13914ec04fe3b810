// diagnostics.h: writes the engine's "[KMR]" lines. Any thread; each line
// goes out whole and at once, so lines from different threads never mix.
#pragma once

#include <string_view>

namespace kmr::audio {

void print_out(std::string_view line);  // standard output
void print_err(std::string_view line);  // standard error

}  // namespace kmr::audio
