#!/usr/bin/env bash
# Runs a GUI test program on a virtual screen of its own (Xvfb, 1280x800, 24 bits, 96 dpi)
# with the openbox window manager, inside a private network namespace (private-net.sh, or the
# one of mdns-netns.sh when it runs inside that harness), and
# stops both by process id afterwards. The program sees DISPLAY and QT_QPA_PLATFORM=xcb.
# Listing a GoogleTest program's tests needs no screen and runs at once. --no-window-manager
# leaves openbox out, for programs that must do without one.
#
#   gui-session.sh [--no-window-manager] <program> [args...]
set -uo pipefail

here="$(dirname "$(readlink -f "$0")")"
window_manager=1
session_options=()
if [ "${1:-}" = --no-window-manager ]; then
  window_manager=0
  session_options=(--no-window-manager)
  shift
fi
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    # Listing runs at build time, without the test environment: Qt's one-time allocations
    # still must not count as leaks.
    exec env QT_QPA_PLATFORM=offscreen \
      LSAN_OPTIONS="suppressions=$here/../sanitizers/lsan.supp:print_suppressions=0" "$@"
  fi
done

# Inside mdns-netns.sh the program keeps that harness's network.
if [ "${PELLORO_PRIVATE_NET:-}" != 1 ] && [ -z "${PELLORO_MDNS_NETNS:-}" ]; then
  exec "$here/private-net.sh" "$(readlink -f "$0")" "${session_options[@]}" "$@"
fi

tools=(Xvfb)
[ "$window_manager" = 1 ] && tools+=(openbox)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "gui-session: $tool is not installed" >&2; exit 1; }
done

xvfb_pid=""
openbox_pid=""
xvfb_log="$(mktemp)"
show_xvfb_log() {
  echo "gui-session: Xvfb's output (display :${display_number:-?}):" >&2
  cat "$xvfb_log" >&2
}
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null && wait "$openbox_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -f "$xvfb_log"
}
trap cleanup EXIT

# Each Xvfb takes a display number of its own, claimed through its lock file in /tmp, which
# every network namespace shares (-displayfd would skip the lock and, in a namespace of its own,
# always pick :0 and its compiled keymap). A number another server holds makes Xvfb exit at
# once: the next one is tried. Starting from a number drawn at random keeps parallel sessions
# from trying the same ones in step.
display_number=""
xvfb_ready=0
# Started with SIGUSR1 ignored, an X server signals its parent once it accepts clients.
trap 'xvfb_ready=1' USR1
first=$(( 100 + RANDOM % 800 ))
for (( n = first; n < first + 100; n++ )); do
  [ -e "/tmp/.X$n-lock" ] && continue
  ( trap '' USR1; exec Xvfb ":$n" -screen 0 1280x800x24 -dpi 96 -nolisten tcp -noreset ) >"$xvfb_log" 2>&1 &
  xvfb_pid=$!
  # A busy machine may take several seconds.
  for (( waited = 0; waited < 300 && xvfb_ready == 0; waited++ )); do
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$xvfb_ready" = 1 ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    display_number=$n
    break
  fi
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  if ! grep -q "already active" "$xvfb_log"; then
    display_number=$n
    echo "gui-session: Xvfb did not start" >&2
    show_xvfb_log
    exit 1
  fi
done
trap - USR1
if [ -z "$display_number" ]; then
  echo "gui-session: no free display number from :$first to :$(( first + 99 ))" >&2
  exit 1
fi
export DISPLAY=":$display_number"

if [ "$window_manager" = 1 ]; then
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
fi

QT_QPA_PLATFORM=xcb "$@"
status=$?
if [ "$status" -ne 0 ]; then
  show_xvfb_log
fi
exit $status
