// install_paths.cpp: where the installed program finds its own files, as
// the build configured the installation prefix.
#include "config/config.h"

namespace kmr::config {

std::string media_art_url() { return "file://" KMR_INSTALLED_ICON; }

}  // namespace kmr::config
