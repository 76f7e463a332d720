#!/usr/bin/env bash
# Builds the release packages into build/packages/: the Debian package of the Linux build
# (CPack, from the package-linux preset: Release, installed under /usr, no tests) and the
# Windows installer (the windows preset's `installer` target).
#
#   scripts/package.sh            both
#   scripts/package.sh deb        only the .deb
#   scripts/package.sh windows    only the Windows installer
#
# ZARN_DEB_FROM=BUILD_DIR packages that already configured Linux build instead (it builds
# only what the package holds there, and the package installs under /usr all the same):
# scripts/test.sh uses its `linux` build, so the programs the tests ran are the ones
# packaged and nothing is compiled twice.
set -euo pipefail
cd "$(dirname "$0")/.."

what=("$@")
[ ${#what[@]} -gt 0 ] || what=(deb windows)
for w in "${what[@]}"; do
  case "$w" in
    deb|windows) ;;
    *) echo "package.sh: unknown package $w (deb windows)" >&2; exit 2 ;;
  esac
done

jobs=${JOBS:-$(nproc)}
out=build/packages
mkdir -p "$out"
made=()

step() { printf '\n=== %s ===\n' "$*"; }

need() {
  local missing=() t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "package.sh: missing tools: ${missing[*]} (run scripts/setup-debian.sh)" >&2
    exit 1
  fi
}

package_deb() {
  need cmake cpack ninja g++ dpkg-deb dpkg-shlibdeps file help2man
  local dir=${ZARN_DEB_FROM:-}
  if [ -n "$dir" ]; then
    [ -f "$dir/CPackConfig.cmake" ] || { echo "package.sh: $dir is no configured Linux build" >&2; exit 1; }
    if ! grep -qx 'ZARN_MAN_PAGES:BOOL=ON' "$dir/CMakeCache.txt"; then
      echo "package.sh: $dir makes no manual pages (ZARN_MAN_PAGES is off)" >&2
      exit 1
    fi
    step "build what the package holds in $dir"
    cmake --build "$dir" -j "$jobs" --target zarn8k-driver zarnctl zarn-devsim man_pages changelog_gz
  else
    step "configure + build package-linux"
    cmake --preset package-linux >/dev/null
    cmake --build --preset package-linux -j "$jobs"
    dir=build/package-linux
  fi
  step "cpack DEB"
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr >/dev/null)
  local debs=("$dir"/*.deb)
  if [ ! -f "${debs[0]}" ] || [ ${#debs[@]} -ne 1 ]; then
    echo "package.sh: cpack made no single .deb in $dir" >&2
    exit 1
  fi
  rm -f "$out"/*.deb
  cp "${debs[0]}" "$out/"
  made+=("$out/$(basename "${debs[0]}")")
  echo "made ${made[-1]}"
}

package_windows() {
  need cmake ninja x86_64-w64-mingw32-g++-posix
  step "configure windows + build its installer"
  cmake --preset windows >/dev/null
  local dir=build/windows
  if ! cmake --build "$dir" --target help | grep -q '^installer:'; then
    echo "package.sh: the windows build has no 'installer' target, so no Windows installer" \
         "can be made (it needs makensis: run scripts/setup-debian.sh)" >&2
    exit 1
  fi
  rm -f "$dir"/zarn8k-driver-setup-*.exe
  cmake --build --preset windows -j "$jobs" --target installer
  local exes=("$dir"/zarn8k-driver-setup-*.exe)
  if [ ! -f "${exes[0]}" ] || [ ${#exes[@]} -ne 1 ]; then
    echo "package.sh: the installer target made no single $dir/zarn8k-driver-setup-*.exe" >&2
    exit 1
  fi
  rm -f "$out"/zarn8k-driver-setup-*.exe
  cp "${exes[0]}" "$out/"
  made+=("$out/$(basename "${exes[0]}")")
  echo "made ${made[-1]}"
}

for w in "${what[@]}"; do
  case "$w" in
    deb) package_deb ;;
    windows) package_windows ;;
  esac
done

step "packages"
for f in "${made[@]}"; do echo "$PWD/$f"; done
