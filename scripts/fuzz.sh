#!/usr/bin/env bash
# Coverage-guided fuzzing of every harness in fuzz/ with libFuzzer, AddressSanitizer and UBSan.
#
#   bash scripts/fuzz.sh [SECONDS] [HARNESS...]     (default 60 seconds each, every harness)
#
# Builds the harnesses with clang in their own tree (build-fuzz/, or $MIRELOK_FUZZ_BUILD), then runs
# each for SECONDS, one after another, starting from the seeds in fuzz/corpus/<harness>. New inputs
# go to build-fuzz/corpus/<harness> (the seeds in the repository are never touched), crashing inputs
# to build-fuzz/artifacts/<harness>/, each run's output to build-fuzz/logs/<harness>.log. Ends with
# one line per harness (runs, coverage, corpus) and a non-zero status when any harness found
# something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${MIRELOK_FUZZ_BUILD:-build-fuzz}
cc=${MIRELOK_FUZZ_CC:-clang-19}
cxx=${MIRELOK_FUZZ_CXX:-clang++-19}
all=(envelope settings dravik_words bmp wsq sanquil_rpc certificate biometric)
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${all[@]}")

command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx not found (bash scripts/install-deps.sh installs it)" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DMIRELOK_FUZZ=ON -DMIRELOK_SANITIZE=ON -DMIRELOK_BUILD_TESTS=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" --target "${targets[@]}"

# Stacks with file and line (clang-19 comes without its own symbolizer; any version reads them).
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -x "$symbolizer" ]]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; break; fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
failed=0
summary=()
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h" "$build/artifacts/$h"
  log="$build/logs/$h.log"
  status=0
  "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$h/" "$build/corpus/$h" "fuzz/corpus/$h" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  corp=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' <<<"$last" | cut -d' ' -f2 || true)
  if ((status != 0)); then
    failed=1
    summary+=("$(printf '%-13s FOUND SOMETHING (status %d): see %s and %s' "$h" "$status" "$log" "$build/artifacts/$h/")")
  else
    summary+=("$(printf '%-13s %4ss  runs %-10s cov %-6s ft %-6s corpus %s' "$h" "$seconds" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$failed"
