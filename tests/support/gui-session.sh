#!/usr/bin/env bash
# Runs a GUI test program on a virtual screen of its own (Xvfb, 1280x800, 24 bits, 96 dpi)
# with the openbox window manager, inside a private network namespace (private-net.sh), and
# stops both by process id afterwards. The program sees DISPLAY and QT_QPA_PLATFORM=xcb.
# Listing a GoogleTest program's tests needs no screen and runs at once.
#
#   gui-session.sh <program> [args...]
set -uo pipefail

here="$(dirname "$(readlink -f "$0")")"
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    # Listing runs at build time, without the test environment: Qt's one-time allocations
    # still must not count as leaks.
    exec env QT_QPA_PLATFORM=offscreen \
      LSAN_OPTIONS="suppressions=$here/../sanitizers/lsan.supp:print_suppressions=0" "$@"
  fi
done

if [ "${PELLORO_PRIVATE_NET:-}" != 1 ]; then
  exec "$here/private-net.sh" "$(readlink -f "$0")" "$@"
fi

for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "gui-session: $tool is not installed" >&2; exit 1; }
done

xvfb_pid=""
openbox_pid=""
display_file="$(mktemp)"
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null && wait "$openbox_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -f "$display_file"
}
trap cleanup EXIT

# -displayfd makes Xvfb pick a free display itself and report it: no race between parallel
# test programs over display numbers.
exec 3>"$display_file"
Xvfb -displayfd 3 -screen 0 1280x800x24 -dpi 96 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "gui-session: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display_number="$(head -n1 "$display_file" | tr -dc 0-9)"
[ -n "$display_number" ] || { echo "gui-session: Xvfb reported no display" >&2; exit 1; }
export DISPLAY=":$display_number"

openbox --sm-disable >/dev/null 2>&1 &
openbox_pid=$!
# The window manager is ready once it has claimed the screen.
for _ in $(seq 100); do
  if command -v wmctrl >/dev/null 2>&1; then
    wmctrl -m >/dev/null 2>&1 && break
  else
    sleep 0.5 && break
  fi
  sleep 0.1
done

QT_QPA_PLATFORM=xcb "$@"
status=$?
exit $status
