// diagnostics.cpp: one locked stdio write and a flush per line, so the lines
// reach a pipe as they happen.
#include "diagnostics.h"

#include <cstdio>
#include <string>

namespace kmr::audio {

namespace {

void print_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { print_line(stdout, line); }
void print_err(std::string_view line) { print_line(stderr, line); }

}  // namespace kmr::audio
