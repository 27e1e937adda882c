#!/usr/bin/env bash
# Starts the Pelloro program from a build folder.
set -euo pipefail
build_dir="${1:-build/release}"
app="$build_dir/App/Pelloro"
if [ ! -x "$app" ]; then
  echo "The Pelloro window is not part of this build yet: the engine libraries were built" \
       "in $build_dir and there is no program to start."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Pelloro under a virtual X server (xvfb-run)."
  exec xvfb-run -a "$app" "$@"
fi
exec "$app" "$@"
