#!/usr/bin/env bash
# Runs a test program in a network namespace of its own with only loopback up, so the fixed
# ports its servers take (46634 and on) never meet another program's. Where namespaces cannot
# be made (not root, no unshare) the program runs on the machine's own network.
#
#   private-net.sh [--user] <program> [args...]
#
# With --user, a program that is not root gets a user namespace too (unshare -rn), where the
# system allows them; the program sees PELLORO_PRIVATE_NET=1 only inside a namespace.
set -euo pipefail

user=
if [ "${1:-}" = --user ]; then
  user=1
  shift
fi
if [ "${PELLORO_PRIVATE_NET:-}" != 1 ] && command -v unshare >/dev/null 2>&1; then
  if unshare -n true 2>/dev/null; then
    exec unshare -n env PELLORO_PRIVATE_NET=1 "$(readlink -f "$0")" "$@"
  elif [ -n "$user" ] && unshare -rn true 2>/dev/null; then
    exec unshare -rn env PELLORO_PRIVATE_NET=1 "$(readlink -f "$0")" "$@"
  fi
fi
if [ "${PELLORO_PRIVATE_NET:-}" = 1 ]; then
  ip link set lo up
fi
exec "$@"
