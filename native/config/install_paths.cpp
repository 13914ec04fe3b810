// install_paths.cpp: where the installed program finds its own files. They
// lie under the same installation prefix as the program, whichever prefix the
// tree or the package was installed under, so they are found from the
// program's own path.
#include <filesystem>
#include <system_error>

#include "config/config.h"

namespace kmr::config {

std::string media_art_url() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    const std::filesystem::path icon = program.parent_path() / KMR_ICON_FROM_PROGRAM;
    return "file://" + icon.lexically_normal().string();
}

}  // namespace kmr::config
