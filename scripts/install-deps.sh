#!/usr/bin/env bash
# Installs the Debian 12 packages Pelloro needs to build, run and test.
# Only what is missing is installed; the package index is refreshed once, when needed.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # support libraries
  libpoco-dev libicu-dev libssl-dev openssl libsqlite3-dev sqlite3 libjsoncpp-dev
  zlib1g-dev libxml2-dev libturbojpeg0-dev libtag1-dev libuchardet-dev
  libass-dev libfreetype-dev libharfbuzz-dev libfribidi-dev
  libprotobuf-dev protobuf-compiler libmbedtls-dev libnatpmp-dev libminiupnpc-dev
  libavahi-client-dev libavahi-common-dev libavahi-core-dev avahi-daemon avahi-utils dbus
  libsecret-1-dev gnome-keyring libsecret-tools
  libavcodec-dev libavutil-dev libswscale-dev libva-dev
  libplist-dev
  libswresample-dev
  # VLC's codec modules, loaded at run time; libvlc-bin's trigger writes the plug-in cache
  libvlc-dev libvlccore-dev vlc-plugin-base libvlc-bin
  # media framework
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav gstreamer1.0-x
  # user interface
  qtbase5-dev qtbase5-dev-tools qtbase5-private-dev libqt5svg5-dev xvfb xauth
  openbox xdotool wmctrl imagemagick fonts-dejavu-core
  # the window chrome and the file manager hand-off: xprop, xdg-open
  x11-utils xdg-utils
  # test clients and fixtures
  ffmpeg curl iproute2 python3 python3-gi python3-zeroconf python3-dbusmock
  python3-pychromecast uxplay gir1.2-gstreamer-1.0 libclang-rt-14-dev strace libxml2-utils
  python3-mutagen mkvtoolnix
  # the fuzz build: clang with libFuzzer (its runtime is in libclang-rt-14-dev), the symbolizer,
  # the linker
  clang llvm-14 lld
  # a WebSocket client for the session protocol tests
  python3-websockets
  gstreamer1.0-plugins-base-apps
  # Pango markup as the reference for the subtitle markup reader
  gir1.2-pango-1.0
  # the X11 colour database (rgb.txt) that the colour-name table is checked against
  x11-common
  # subtitle encodings and languages are checked against the uchardet program and the ISO 639 list
  uchardet iso-codes
  # a prefetching HLS client (FFmpeg-based)
  mpv
  # load for checking that the suites hold on a busy machine
  stress-ng
  # HLS client checks: hls.js runs in headless Chromium
  chromium
  # the burned-in subtitles' default font "Arial" is Liberation Sans through fontconfig
  fonts-liberation2
  # a renamed font, unknown to fontconfig, attached to a Matroska file for the subtitle renderer
  python3-fonttools
  # NAT-PMP and UPnP IGD clients: the reference for router port mapping
  natpmpc miniupnpc
  # a home gateway for the port-mapping tests (the daemon only: this package starts no service)
  miniupnpd-nftables nftables
  # the benchmarks read a program's peak memory through GNU time
  time
)

# hls.js for the HLS client checks, from npm as tests/web/package-lock.json pins it. A machine
# that reaches only Debian's mirror goes without: those checks then skip.
install_hlsjs() {
  local web
  web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  if command -v npm >/dev/null 2>&1 && [ ! -f "$web/node_modules/hls.js/package.json" ]; then
    (cd "$web" && timeout 90 npm ci --no-audit --no-fund --loglevel=error) \
      || echo "hls.js was not installed: the hls.js checks will skip"
  fi
  return 0
}
trap install_hlsjs EXIT

# One query for the whole list: a query per package took a minute on a busy machine.
declare -A installed=()
while read -r p; do
  installed[$p]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
  | awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
