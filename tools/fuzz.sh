#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and fuzzes each one for a number of runs,
# starting from its seed corpus in tests/fuzz/corpus.
#
#   tools/fuzz.sh [-n RUNS] [-j PARALLEL] [target...]
#
# RUNS defaults to 10000000 per target; all targets run side by side unless
# -j says otherwise. Inputs that reach new code are kept in
# build-fuzz/fuzz-out/<target>/corpus (never in the tree), crashes as
# build-fuzz/fuzz-out/<target>/crash-*, the log in .../fuzz.log. Exits
# non-zero if any target finds something.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
parallel=0
while getopts "n:j:" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-j PARALLEL] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(ls tests/fuzz/corpus))
[ "$parallel" -gt 0 ] || parallel=${#targets[@]}

tools/setup.sh >/dev/null
build=build-fuzz
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
  -DTARAVOX_FUZZ_ENGINE=libfuzzer >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
max_len() {
  case "$1" in
    fuzz_report_descriptor) echo 4096 ;;   # the kernel's limit for a descriptor
    fuzz_plot_rows) echo 4096 ;;           # a few rows of a recording
    *) echo 64 ;;                          # replies are 3 or 9 bytes; room for wrong lengths
  esac
}

fuzz_one() {
  local target=$1 out=$build/fuzz-out/$1
  mkdir -p "$out/corpus"
  local started=$SECONDS status=0
  (cd "$out" && "../../bin/$target" -runs="$runs" -max_len="$(max_len "$target")" -print_final_stats=1 \
      -artifact_prefix="./" corpus "../../../tests/fuzz/corpus/$target") >"$out/fuzz.log" 2>&1 || status=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log")
  cov=$(grep -o 'cov: [0-9]*' "$out/fuzz.log" | tail -n 1)
  ft=$(grep -o 'ft: [0-9]*' "$out/fuzz.log" | tail -n 1)
  printf '%-24s %s, %s executions in %d s, %s, %s, corpus %s inputs\n' "$target" \
    "$([ $status -eq 0 ] && echo ok || echo "FOUND SOMETHING (exit $status)")" "${execs:-?}" \
    $((SECONDS - started)) "${cov:-cov: ?}" "${ft:-ft: ?}" "$(ls "$out/corpus" | wc -l)"
  return $status
}

failed=0
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || echo "fuzz: see $build/fuzz-out/<target>/fuzz.log and the crash-* files there" >&2
exit $failed
