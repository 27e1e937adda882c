#!/bin/bash
# Runs every benchmark of a build (bench/*_bench) one after another and prints one table of what
# they compare. Rows a benchmark prints as "BENCH | ..." are taken as they stand; of a benchmark
# without such rows, its lines that name a ratio. A benchmark that fails shows as FAILED, and
# the script's exit status is then 1. Each benchmark's whole output is kept in <build>/bench-logs.
# Usage: bench/run-all.sh <build folder> [name filter]
set -u
build=${1:?usage: run-all.sh <build folder> [name filter]}
filter=${2:-}
logs="$build/bench-logs"
mkdir -p "$logs"
failed=0
rows=()
for program in $(find "$build/bench" -maxdepth 2 -type f -name '*_bench' -perm -u+x | sort); do
  name=$(basename "$program")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  echo "running $name..." >&2
  if "$program" > "$logs/$name.log" 2>&1; then status=0; else status=$?; fi
  if grep -q '^BENCH |' "$logs/$name.log"; then
    while IFS= read -r line; do rows+=("| $name ${line#BENCH }"); done < <(grep '^BENCH |' "$logs/$name.log")
  else
    while IFS= read -r line; do rows+=("| $name | $line |"); done < <(grep -i 'ratio' "$logs/$name.log")
  fi
  if [[ $status -ne 0 ]]; then
    rows+=("| $name | FAILED (exit status $status, see $logs/$name.log) |")
    failed=1
  fi
done
echo
echo "| benchmark | what | ours | peer | ratio | goal |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit $failed
