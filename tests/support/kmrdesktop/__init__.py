"""A private Linux desktop for tests of the real program.

xserver:       Xvfb on a display number of its own (-displayfd), openbox on it
wayland:       Weston's headless session, with or without XWayland
session:       a private D-Bus session bus with a StatusNotifierWatcher stand-in
tray:          the program's tray item seen over D-Bus: properties, menu, clicks
mpris:         the program's media player as playerctl and D-Bus clients see it
accessibility: the accessibility bus, and the program's tree through AT-SPI
opener:        a recording URL opener in a private XDG data directory
driver:        a WebKitWebDriver server and a WebDriver session on the program
x11:           window queries on the private display (xprop, xwininfo)
player:        one run of the program: its own home, bus, tray watcher and
               environment (ProgramSession), started directly (launch) or by
               WebKitWebDriver (drive)

Everything is started by the test and ended by PID; nothing touches a
display, bus or sound server the machine may already run."""
