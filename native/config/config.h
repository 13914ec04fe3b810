// config.h: the program's compiled-in configuration (identity, window `main`,
// page files, content security policy, grant, opening scope, default icon),
// assembled into a host context. CMake target kmr_config. Any thread; every
// function returns a fresh copy of constant data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "host/context.h"

namespace kmr::config {

host::Identity identity();
host::WindowConfig main_window();
// The seven directives, without the stored script hashes.
host::ContentSecurityPolicy policy();
std::vector<host::GrantEntry> grants();
// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
std::string opening_scope();
// The installed 256 x 256 application icon as a file:// URI, beside the
// running program under its installation prefix: the picture the desktop's
// media controls show for every track. Empty when the program cannot tell
// where it is.
std::string media_art_url();
// 32 x 32 RGBA, 4096 bytes, decoded from the compiled-in 32x32.png; none
// when it cannot be decoded.
std::optional<host::Icon> default_icon();
// The PNG files of the packaging icon set (native/icons): 32x32.png,
// 128x128.png and 128x128@2x.png.
std::vector<host::IconSetImage> icon_set();
// The page files and their script hashes (generated at build time).
host::PageStore page_store();

// Builds the context from the pieces above. The host's builder validates it.
Expected<host::Context> make_context();

}  // namespace kmr::config
