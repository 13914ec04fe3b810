// display_gtk.cpp: which windowing system the default display belongs to.
// Kept apart because the X11 header defines macros (Status) that clash with
// the host's names. Main thread, after the display is open.
#include "host/host_gtk.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace kmr::host {

bool display_is_x11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

bool display_is_wayland() { return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()); }

}  // namespace kmr::host
