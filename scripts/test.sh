#!/usr/bin/env bash
# Builds every preset and runs every test: native, ASan+UBSan, TSan, the Windows build under
# Wine, a short run of each fuzz target, and the Debian package installed in a fresh minimal
# Debian root. Installs nothing (see scripts/setup-debian.sh).
#
#   scripts/test.sh                 everything
#   scripts/test.sh linux windows   only these steps (linux linux-asan linux-tsan windows fuzz
#                                   package)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan linux-tsan windows fuzz package)

# The programs each preset calls, its tests included (python3 runs the e2e and Wine tests).
tools=(cmake ctest ninja nproc)
for p in "${presets[@]}"; do
  case "$p" in
    linux|linux-asan) tools+=(gcc g++ python3) ;;
    linux-tsan) tools+=(gcc g++ python3 setarch uname) ;;
    windows) tools+=(x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix
                     x86_64-w64-mingw32-windres python3 sh mktemp
                     wine wineboot wineserver winepath) ;;
    fuzz) tools+=(clang clang++) ;;
    package) tools+=(gcc g++ cpack dpkg-deb dpkg-shlibdeps file debootstrap chroot mount umount
                     flock setsid mkfifo help2man lintian) ;;
    *) echo "test.sh: unknown preset $p (linux linux-asan linux-tsan windows fuzz package)" >&2
       exit 2 ;;
  esac
done
missing=()
for t in "${tools[@]}"; do
  command -v "$t" >/dev/null 2>&1 || [[ " ${missing[*]} " == *" $t "* ]] || missing+=("$t")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: missing tools: ${missing[*]} (run scripts/setup-debian.sh)" >&2
  exit 1
fi

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}

# A compiler cache when ccache is installed: its cache stays outside the clone
# ($CCACHE_DIR, else ccache's own ~/.cache/ccache), so later runs on this machine, also from
# other clones (paths below the clone are cached relative to it), compile only what changed.
# Build folders configured before keep the launcher they were configured with.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
fi
# "HITS MISSES" of the cache so far (its statistics are shared with everything else that
# uses it, so a run reports its own as a difference).
ccache_counts() {
  ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
         $1 == "cache_miss" { m += $2 } END { print h + 0, m + 0 }'
}
command -v ccache >/dev/null 2>&1 && read -r ccache_hits0 ccache_misses0 < <(ccache_counts)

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

# The package test's minimal Debian root (debootstrap: minutes of downloads when not cached)
# is made in the background while everything else builds and runs; its own session, so that
# a failure elsewhere stops it too.
base_pid=
built_linux=
stop_base() { [ -z "$base_pid" ] || kill -- -"$base_pid" 2>/dev/null || true; }
trap stop_base EXIT
if [[ " ${presets[*]} " == *" package "* ]]; then
  mkdir -p build
  setsid tests/package/deb_install_test.sh --base-only >build/package-base.log 2>&1 &
  base_pid=$!
fi

# One fuzz target for fuzz_seconds; its output goes to a log, its last line is shown.
fuzz_one() {
  local f=$1 name
  name=$(basename "$f")
  mkdir -p "build/linux-fuzz/corpus/$name"
  if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
       "build/linux-fuzz/corpus/$name" >"build/linux-fuzz/$name.log" 2>&1; then
    echo "FAILED: $name (build/linux-fuzz/$name.log)"
    tail -n 40 "build/linux-fuzz/$name.log"
    return 1
  fi
  echo "$name: $(tail -n 1 "build/linux-fuzz/$name.log")"
}

for p in "${presets[@]}"; do
  case "$p" in
    linux|linux-asan)
      build "$p"
      run_ctest "$p"
      [ "$p" != linux ] || built_linux=1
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
      trap 'zarn_wine_prefix_cleanup; stop_base' EXIT
      # One Wine prefix: its tests run one after another.
      ctest --preset windows -j 1 --timeout 900
      zarn_wine_prefix_cleanup
      trap stop_base EXIT
      ;;
    fuzz)
      build linux-fuzz
      step "fuzz targets, ${fuzz_seconds}s each, $jobs at a time"
      # Each target is one process on one core: run as many side by side as there are.
      running=()
      failed=0
      for f in build/linux-fuzz/tests/fuzz/*_fuzz; do
        [ -x "$f" ] || continue
        fuzz_one "$f" &
        running+=($!)
        if [ ${#running[@]} -ge "$jobs" ]; then
          wait "${running[0]}" || failed=1
          running=("${running[@]:1}")
        fi
      done
      for pid in "${running[@]}"; do wait "$pid" || failed=1; done
      [ "$failed" -eq 0 ] || exit 1
      ;;
    package)
      step "package: the packages, the .deb installed in a fresh Debian root"
      # The installer too when this run built the windows preset (then it is only copied).
      kinds=(deb)
      [[ " ${presets[*]} " == *" windows "* ]] && kinds+=(windows)
      # The .deb from this run's linux build when there is one (no second, Release build).
      if [ -n "${built_linux:-}" ]; then
        JOBS=$jobs ZARN_DEB_FROM=build/linux scripts/package.sh "${kinds[@]}"
      else
        JOBS=$jobs scripts/package.sh "${kinds[@]}"
      fi
      if ! wait "$base_pid"; then
        base_pid=
        cat build/package-base.log >&2
        exit 1
      fi
      base_pid=
      tests/package/deb_install_test.sh
      ;;
  esac
done
if command -v ccache >/dev/null 2>&1; then
  read -r hits misses < <(ccache_counts)
  echo "compiler cache: $((hits - ccache_hits0)) compilations from the cache, $((misses - ccache_misses0)) compiled"
fi
step "all tests passed"
