#!/usr/bin/env bash
# Builds every preset and runs every test: native, ASan+UBSan, TSan, the Windows build under
# Wine, and a short run of each fuzz target. Installs nothing (see scripts/setup-debian.sh).
#
#   scripts/test.sh                 everything
#   scripts/test.sh linux windows   only these presets (linux linux-asan linux-tsan windows fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan linux-tsan windows fuzz)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}

step() { printf '\n=== %s ===\n' "$*"; }

build() {
  step "configure + build $1"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# The end-to-end tests drive real-time serial exchanges with the simulator: they run one at a
# time, so a loaded machine does not turn millisecond replies into failures.
ctest_jobs=${CTEST_JOBS:-1}

run_ctest() {
  step "tests $1"
  ctest --preset "$1" -j "$ctest_jobs" --timeout 900
}

for p in "${presets[@]}"; do
  case "$p" in
    linux|linux-asan)
      build "$p"
      run_ctest "$p"
      ;;
    linux-tsan)
      build "$p"
      # TSan needs a narrower address-space randomisation than recent kernels use.
      step "tests $p"
      setarch "$(uname -m)" -R ctest --preset "$p" -j "$ctest_jobs" --timeout 900
      ;;
    windows)
      build windows
      step "tests windows (Wine)"
      # shellcheck source=../tests/wine/wine-prefix.sh
      . tests/wine/wine-prefix.sh
      trap zarn_wine_prefix_cleanup EXIT
      # One Wine prefix: its tests run one after another.
      ctest --preset windows -j 1 --timeout 900
      zarn_wine_prefix_cleanup
      trap - EXIT
      ;;
    fuzz)
      build linux-fuzz
      step "fuzz targets, ${fuzz_seconds}s each"
      for f in build/linux-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        corpus="build/linux-fuzz/corpus/$(basename "$f")"
        mkdir -p "$corpus"
        "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
      done
      ;;
    *)
      echo "unknown preset $p" >&2
      exit 2
      ;;
  esac
done
step "all tests passed"
