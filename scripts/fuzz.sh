#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build (make fuzz) for SECONDS each, as many at once as
# there are processors (FUZZ_JOBS), and prints a table: target, executions, coverage edges,
# crashes. Each target keeps its corpus in <build>/fuzz-corpus/<target> between runs and
# writes what fails (crash-*, leak-*, timeout-*, oom-*) to <build>/fuzz-crashes/<target>; the
# last run's output stays in <build>/fuzz-logs/<target>.log.
# A time-out can come from a starved processor rather than from the input: once every target
# has stopped, such an input runs again alone, and only one that runs out of time again counts
# (one that does not is kept as slow-* and named below the table).
# Exits non-zero when any target found a fault.
#   scripts/fuzz.sh SECONDS [TARGET...]      (FUZZ_BUILD_DIR, default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
shift
build="${FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"
list="$build/fuzz-targets.txt"
[ -f "$list" ] || { echo "no $list: run make fuzz first" >&2; exit 2; }
build="$(cd "$build" && pwd)"

supp="$PWD/tests/sanitizers"
# ASan gives freed memory back to the system every 5 s by default, inside whichever input is
# freeing: on a busy machine that alone took an input past its time limit. Its quarantine of
# freed blocks (256 MiB by default) is recycled in bulk by whichever free overflows it, which
# under load took an XML input past its limit too: a smaller one recycles a little at a time.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=0:detect_odr_violation=0:allocator_release_to_os_interval_ms=-1:quarantine_size_mb=32"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export GST_REGISTRY_FORK=no
[ -x /usr/bin/llvm-symbolizer-14 ] && export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

# The made seeds come while the first targets, whose seeds are in the source tree, already run;
# a target that needs them waits.
made_seeds="$build/fuzz-made-seeds"
mkdir -p "$build/fuzz-logs"
seeding=0
if [ ! -d "$made_seeds" ]; then
  rm -rf "$made_seeds.tmp"
  { bash tests/fuzz/make-media-seeds.sh "$made_seeds.tmp" "$build/tests/fuzz/fuzz_seed_writer" &&
    mv "$made_seeds.tmp" "$made_seeds"; } >"$build/fuzz-logs/made-seeds.log" 2>&1 &
  seeding=$!
fi

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

run_one() {
  local name="$1" max_len="$2" seeds="$3" dict="$4"
  local corpus="$build/fuzz-corpus/$name" crashes="$build/fuzz-crashes/$name"
  local log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$build/fuzz-logs"
  if [[ "$seeds" == "$made_seeds"/* ]]; then
    while [ ! -d "$made_seeds" ] && [ "$seeding" -ne 0 ] && kill -0 "$seeding" 2>/dev/null; do sleep 1; done
  fi
  # libFuzzer stops only once its whole seconds exceed -max_total_time: a second late.
  local args=(-max_total_time="$(( seconds > 1 ? seconds - 1 : 1 ))" -timeout=2 -rss_limit_mb=2048 -max_len="$max_len"
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$crashes/")
  [ "$dict" = - ] || args+=(-dict="$dict")
  local inputs=("$corpus")
  [ -d "$seeds" ] && inputs+=("$seeds")
  local rc=0
  LC_ALL=C ls "$crashes" >"$results/$name.before"
  # A target that hangs outside an input (at start or exit) is stopped a minute late.
  timeout -k 10 $((seconds + 60)) "$build/tests/fuzz/fuzz_$name" "${args[@]}" "${inputs[@]}" \
    >"$log" 2>&1 || rc=$?
  local runs cov new found
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | grep -o '[0-9]*' | tail -1)
  new=$(LC_ALL=C ls "$crashes" | LC_ALL=C comm -13 "$results/$name.before" - | tr '\n' ' ')
  found=$(echo $new | wc -w)
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1 # died without leaving an input behind
  fi
  echo "$name ${runs:-0} ${cov:-0} $found $rc $new" >"$results/$name.row"
  if [ "$found" -ne 0 ] && [[ "$new" != timeout-* ]]; then
    report "$name" "$rc" "$log"
  fi
}
report() {
  echo "=== $1 failed (exit $2); its log:" >&2
  grep -v '^#[0-9]' "$3" | tail -60 >&2
}
export -f run_one report
export seconds build results made_seeds seeding

if [ $# -gt 0 ]; then
  wanted=" $* "
  awk -v w="$wanted" 'index(w, " " $1 " ")' "$list" >"$results/list"
else
  cp "$list" "$results/list"
fi
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$results/list"
seeds_failed=0
if [ "$seeding" -ne 0 ] && ! wait "$seeding"; then
  seeds_failed=1
  echo "=== making the seeds failed (the targets that need them ran without); its log:" >&2
  tail -40 "$build/fuzz-logs/made-seeds.log" >&2
fi

# Time-outs again, one input at a time.
notes=()
while read -r name _; do
  read -r _ runs cov found rc new <"$results/$name.row"
  [ "$found" -eq 1 ] && [[ "$new" == timeout-* ]] || continue
  crashes="$build/fuzz-crashes/$name"
  again="$results/$name.again"
  if timeout -k 10 60 "$build/tests/fuzz/fuzz_$name" -timeout=2 -rss_limit_mb=2048 "$crashes/$new" >"$again" 2>&1; then
    took=$(grep -o 'in [0-9]* ms' "$again" | tail -1)
    mv "$crashes/$new" "$crashes/slow-${new#timeout-}"
    notes+=("$name: stopped after $runs runs at a time-out that its input does not repeat alone (ran ${took:-in time}): $crashes/slow-${new#timeout-}")
    echo "$name $runs $cov 0 $rc" >"$results/$name.row"
  else
    report "$name" "$rc" "$build/fuzz-logs/$name.log"
  fi
done <"$results/list"

status=$seeds_failed
printf '%-24s %12s %8s %8s\n' target executions edges crashes
while read -r name _; do
  read -r _ runs cov found _ <"$results/$name.row"
  printf '%-24s %12s %8s %8s\n' "$name" "$runs" "$cov" "$found"
  [ "$found" -eq 0 ] || status=1
done <"$results/list"
for note in "${notes[@]}"; do
  echo "note: $note"
done
exit $status
