#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kalimora
# Player need. Idempotent: when everything is present it only runs dpkg-query.
set -euo pipefail

PACKAGES=(
  # build (python3 writes the package's changelog, copyright file and manual page)
  build-essential cmake pkg-config python3
  # audio engine (libdbus-1-dev: its output threads ask RealtimeKit for
  # their priority)
  libcurl4-openssl-dev libmpg123-dev libsoxr-dev libpulse-dev libasound2-dev
  libdbus-1-dev
  # host, shell and page store (glib-compile-resources and gdbus-codegen come
  # with libglib2.0-dev-bin)
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libegl-dev
  libglib2.0-dev-bin nlohmann-json3-dev libbrotli-dev libpng-dev
  # page: a font holding the rating's half star (U+2BEA)
  fonts-unifont
  # tests (libssl-dev: the host's unit test checks the page store's script
  # hash with a SHA-256 of its own)
  libgtest-dev libgmock-dev libssl-dev clang libclang-rt-14-dev
  iproute2 xvfb xauth openbox x11-utils xdotool dbus dbus-x11 python3-dbus python3-gi
  weston xwayland python3-xlib
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber icecast2 ffmpeg sox valgrind
  webkit2gtk-driver python3-selenium chromium
  # desktop integration: a media-player client and the accessibility bus
  playerctl at-spi2-core gir1.2-atspi-2.0 python3-pyatspi
  # artwork, packaging and benchmarks
  librsvg2-bin imagemagick icnsutils icoutils binutils-mingw-w64-x86-64 desktop-file-utils appstream dpkg-dev file mpv time
  # the package checked as Debian checks it: lintian, the manual page through
  # man and groff, the copyright file and changelog parsed by python3-debian
  lintian man-db groff-base python3-debian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# node and npm: the machine's Node.js normally ships npm; fall back to Debian's.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
